// The walk through a version-3 track block: its count word, its channel
// blocks interval by interval, and the sum of their counts. Decoding and the
// check of a fresh conversion both read track blocks through it, so they
// accept the same blocks and report the same faults.
#pragma once

#include <cstdint>

#include "convert/format/Decoder.h"
#include "convert/format/Format.h"

// One channel block, interval by interval: its count word, then each
// interval's header, checked, and its value words.
struct ChannelWalk {
  uint64_t blockOffset = 0;
  uint16_t wordCount = 0;
  uint32_t frames = 0;     // the frames the block must cover
  uint32_t wordsLeft = 0;  // of the block, after the intervals walked
  uint32_t frame = 0;      // first frame of the next interval
  uint8_t scratch[2 * 127];
};

// The interval just walked: its header, where it stands in the file and in
// the channel, and its little-endian words after the header (one per frame,
// or the one compressed value), valid until the next read.
struct WalkedInterval {
  IntervalHeader header;
  uint64_t headerOffset = 0;
  uint32_t firstFrame = 0;
  const uint8_t* words = nullptr;
};

enum class WalkStep { Interval, End, Fault };

// The next interval, or End once the block's words are used up and its
// intervals cover its frames exactly.
WalkStep NextInterval(Decoder& decoder, ChannelWalk& walk, WalkedInterval& interval);

// One track block, its channels walked in order between Start and Finish.
struct TrackWalk {
  uint64_t blockOffset = 0;
  uint16_t wordCount = 0;
  int32_t frameCount = 0;     // each channel must cover these frames
  uint32_t channelWords = 0;  // the count words of the channel blocks begun
};

// Reads the track's count word where the decoder stands.
bool StartTrackWalk(Decoder& decoder, int32_t frameCount, TrackWalk& track);
// Begins the next channel block: reads its count word and adds it to the
// track's sum. Its intervals then follow through NextInterval.
bool StartTrackChannel(Decoder& decoder, TrackWalk& track, ChannelWalk& walk);
// After the last channel block: the channels' counts must add up to the
// track's.
bool FinishTrackWalk(Decoder& decoder, const TrackWalk& track);
