// The emulation's pipeline between its two libraries: libshm_mirel reads the next frame ahead,
// libcorvan_snpe's nn detector pre-processes it, both while the detector's network runs on the
// frame before. Two C functions of libshm_mirel, which the detector looks up at run time
// (dlsym), so that each library still works beside the board's own other one, and tripline's
// loop (shm_read, shm_pop, snpe_run) stays as it is.
//
// Once a detector asks for frames ahead, every shm_pop of a lossless exchange starts the read of
// the next frame on a thread of libshm_mirel: it waits for the frame, copies it into a buffer of
// its own and hands it, with a ticket, to the detector's function on that thread. The next
// shm_read waits for that copy and delivers it from there, and records its ticket for the buffer
// it filled. snpe_run asks which ticket the frame it was given carries: only when it is the
// ticket of the frame it pre-processed does it use that input. The frame is still the next one
// of the exchange, read once, released by the next shm_pop as before; a live exchange (the newest
// frame at each shm_read) is read as before, without reading ahead.
#pragma once

#include <cstdint>

extern "C" {

// fn(context, frame, ticket) for each frame read ahead, on the read-ahead thread; frame holds
// the 1620 x 1920 I420 bytes until fn returns. Tickets are never 0 and never repeat. fn =
// nullptr stops it; the call returns only once no call of the previous fn runs any more.
typedef void (*tripline_frame_ahead_fn)(void* context, const uint8_t* frame, uint64_t ticket);
void tripline_emulation_read_ahead(tripline_frame_ahead_fn fn, void* context);

// The ticket of the frame that the last shm_read put into buffer; 0 when it was not read ahead
// or went into another buffer.
uint64_t tripline_emulation_frame_ticket(const void* buffer);
}

namespace board {

constexpr const char* kReadAheadFunction = "tripline_emulation_read_ahead";
constexpr const char* kFrameTicketFunction = "tripline_emulation_frame_ticket";

}  // namespace board
