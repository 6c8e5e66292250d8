// Event and stream-creation flags, with the bit values of the macOS event
// stream: the change loop reads them by these values on every platform, and
// the Linux layer underneath produces them.
#pragma once

#include <cstdint>

namespace engine::fsevents {

// Stream-creation flags (`start_stream`'s `flags`).
inline constexpr uint32_t kFSEventStreamCreateFlagUseCFTypes = 0x01;
inline constexpr uint32_t kFSEventStreamCreateFlagNoDefer = 0x02;
inline constexpr uint32_t kFSEventStreamCreateFlagFileEvents = 0x10;

// `since` values that replay nothing.
inline constexpr uint64_t kFSEventStreamEventIdSinceNow = 0xFFFFFFFFFFFFFFFFull;

// Per-event flags.
inline constexpr uint32_t kFSEventStreamEventFlagNone = 0x00;
inline constexpr uint32_t kFSEventStreamEventFlagMustScanSubDirs = 0x01;
inline constexpr uint32_t kFSEventStreamEventFlagUserDropped = 0x02;
inline constexpr uint32_t kFSEventStreamEventFlagKernelDropped = 0x04;
inline constexpr uint32_t kFSEventStreamEventFlagEventIdsWrapped = 0x08;
inline constexpr uint32_t kFSEventStreamEventFlagHistoryDone = 0x10;
inline constexpr uint32_t kFSEventStreamEventFlagItemCreated = 0x100;
inline constexpr uint32_t kFSEventStreamEventFlagItemRemoved = 0x200;
inline constexpr uint32_t kFSEventStreamEventFlagItemRenamed = 0x800;
inline constexpr uint32_t kFSEventStreamEventFlagItemChangeOwner = 0x4000;
inline constexpr uint32_t kFSEventStreamEventFlagItemIsFile = 0x10000;
inline constexpr uint32_t kFSEventStreamEventFlagItemIsDir = 0x20000;

}  // namespace engine::fsevents
