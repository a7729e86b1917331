// tripline-onnx-run: runs an ONNX model with OpenCV dnn on one raw float32 NHWC input and writes
// the named outputs as raw float32, 4-D outputs turned back to NHWC. The model preparation compares
// its outputs with the original model's, and the converter's tests compare them with NumPy.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "atomic_file.h"

namespace {

// Opening at the end makes tellg() give the size. Fails on a file that does not open, a size that
// is no multiple of 4 (a tellg() of -1 included) or a short read.
bool read_floats(const std::string& path, std::vector<float>& data) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamsize bytes = in.tellg();
  if (bytes % 4 != 0) return false;
  data.resize(bytes / 4);
  in.seekg(0);
  return bool(in.read(reinterpret_cast<char*>(data.data()), bytes));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Run an ONNX model with OpenCV dnn on a raw float32 NHWC input."};
  std::string model, input;
  std::vector<int> shape;
  std::vector<std::string> outputs;
  int threads = 0;
  app.add_option("--model", model, "ONNX model file")->required()->check(CLI::ExistingFile);
  app.add_option("--input", input, "raw float32 input, NHWC")->required()->check(CLI::ExistingFile);
  app.add_option("--shape", shape, "input shape N,H,W,C")->required()->delimiter(',')->expected(4);
  app.add_option("--output", outputs, "NAME=FILE: write output NAME to FILE (repeatable)")
      ->required();
  app.add_option("--threads", threads, "OpenCV threads (0: OpenCV's default)")
      ->check(CLI::NonNegativeNumber);
  // On --help or a bad argument this macro prints the text and returns from main.
  CLI11_PARSE(app, argc, argv);

  std::vector<float> data;
  if (!read_floats(input, data)) {
    std::cerr << "tripline-onnx-run: cannot read " << input << " as float32\n";
    return 1;
  }
  // The first factor is widened so that the whole product is computed in size_t: 1,224,320,3 needs
  // 215040 floats.
  const size_t expected = size_t(shape[0]) * shape[1] * shape[2] * shape[3];
  if (data.size() != expected) {
    std::cerr << "tripline-onnx-run: " << input << " holds " << data.size()
              << " floats, the shape needs " << expected << "\n";
    return 1;
  }
  if (threads > 0) cv::setNumThreads(threads);
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(model);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    const int nhwc[] = {shape[0], shape[1], shape[2], shape[3]};
    // This Mat only borrows the vector's memory, so data must not be resized or freed while it is
    // in use.
    cv::Mat in(4, nhwc, CV_32F, data.data()), nchw;
    // Each number names the source axis: a 1,224,320,3 input becomes 1,3,224,320.
    cv::transposeND(in, {0, 3, 1, 2}, nchw);
    net.setInput(nchw);
    std::vector<std::string> names, files;
    for (const auto& spec : outputs) {
      // The last '=' splits, so an output name may hold one but a file name may not: "a=b=out.bin"
      // is output "a=b" to "out.bin".
      const auto eq = spec.rfind('=');
      if (eq == std::string::npos) {
        std::cerr << "tripline-onnx-run: --output " << spec << " is not NAME=FILE\n";
        return 1;
      }
      names.push_back(spec.substr(0, eq));
      files.push_back(spec.substr(eq + 1));
    }
    std::vector<cv::Mat> results;
    // Results come back in the order of names, which is what pairs results[i] with files[i] below.
    net.forward(results, names);
    for (size_t i = 0; i < results.size(); ++i) {
      cv::Mat out = results[i];
      if (out.dims == 4) {
        cv::Mat back;
        // The inverse of the input's turn: 1,8,28,40 is written as 1,28,40,8. Outputs of other
        // ranks keep their layout.
        cv::transposeND(out, {0, 2, 3, 1}, back);
        out = back;
      }
      // Whole or not at all: a reader never sees half a file.
      const cv::Mat dense = out.isContinuous() ? out : out.clone();
      // The write needs one unbroken block, hence the clone above. Files are written one by one,
      // so a failure leaves the earlier outputs in place.
      const std::string error = plumbing::write_file_atomically(files[i], dense.ptr<float>(),
                                                                dense.total() * sizeof(float));
      if (!error.empty()) {
        std::cerr << "tripline-onnx-run: " << error << "\n";
        return 1;
      }
    }
  } catch (const cv::Exception& e) {
    std::cerr << "tripline-onnx-run: " << model << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
