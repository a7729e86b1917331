// The output folder of one run and what the programs leave in it: captures, the source's last
// word, the logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace demo {

// "tripline-run-YYYYMMDD-HHMMSS", in the working directory.
std::string default_out_dir();
// Makes dir/captures; dir must be new or empty, so that the reports and captures of two runs
// never mix. "" or one line saying why not.
std::string prepare_out_dir(const std::filesystem::path& dir);

// The capture files in dir (protocol/capture_name.h), oldest first (their names start with the
// time).
std::vector<std::filesystem::path> captures_in(const std::filesystem::path& dir);
// The frame sequence in a capture's name, -1 if it is not a capture's name.
long capture_sequence(const std::filesystem::path& file);
// What the source says at its end: "wrote N frames to ...". -1 if it did not say.
long frames_written(const std::string& source_log);
// 0 when the file is missing.
std::uintmax_t size_of(const std::filesystem::path& file);

}  // namespace demo
