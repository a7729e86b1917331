// The board emulation's log: one whole line on its standard error for each event, kBoardLogPrefix
// then the text (board/settings's board_log writes them). The lines below are read by others:
// tripline-demo and the tests look for them in tripline's output.
#pragma once

namespace protocol {

constexpr const char* kBoardLogPrefix = "board: ";

// Starts the one line that says snpe_init could not set up the chosen detector, so that every
// snpe_run finds nothing: "board: detector failed to load: <why>".
constexpr const char* kDetectorLoadFailed = "detector failed to load: ";

}  // namespace protocol
