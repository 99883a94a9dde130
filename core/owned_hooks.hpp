#pragma once
// Test builds only: a call at the moments between a check and the act it guards (a move's rename,
// a removal's rename), so a test can put something else at the name exactly there.
#include <functional>
#include <string>

namespace kolv::core::test_hooks {

#ifdef KOLV_TEST_HOOKS
// Called with the moment and the held folder and name it concerns: "made" (a file or folder just
// created, not yet confirmed in the record), "move" (checked, not yet renamed), "aside" (where the
// no-replace rename is refused: at a move's private name, not yet checked there), "moved" (renamed,
// not yet checked), "remove" (checked, not yet renamed to its private name), "hidden" (at its
// private name, not yet checked there), "links" (a torrent's files all there, its links not yet made;
// the name is its top entry's), "closed" (a running torrent's file closed by its disk access, which
// keeps only a few open; the name is its path below the folder held), "synced" (a finishing torrent's
// files synced, not yet checked for writes of others) and "sealing" (checked so, not yet sealed); the
// name of these two is the torrent's top entry.
extern std::function<void(const char* moment, int dir_fd, const std::string& name)> at;
#endif

}  // namespace kolv::core::test_hooks
