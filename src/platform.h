// The eight operations of the board's two libraries: libshm_mirel.so (frame exchange,
// publication, capture, clock) and libcorvan_snpe.so (detector). tripline only calls them; on a
// developer's machine board/ builds our emulation of both with the same names.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

// Attach to the frame exchange. Called once at start-up, on the main thread.
void shm_init();
// Copy the next frame, exactly 3,110,400 bytes, into buffer; returns only once it is there.
void shm_read(char* buffer);
// Release the frame last read; the buffer keeps its bytes until the next shm_read.
void shm_pop();
// Prepare the detector. Called once at start-up, right after shm_init.
void snpe_init();
// Detect objects in one 1620 x 1920 CV_8UC1 frame (I420). One record per object; elements 3 to
// 6 are the box corners x1, y1, x2, y2 as fractions of 1920 and 1080.
std::vector<std::vector<float>> snpe_run(cv::Mat frame);
// Publish one frame's boxes, four integers per detection.
void ret_write(std::vector<int> boxes);
// Capture the latest frame. Called on the control server's thread.
void dump_write();
// Monotonic milliseconds from any origin.
int64_t getms();
