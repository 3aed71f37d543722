// The kernel's word that the mount table has changed, replaceable in tests.
#pragma once

#include <poll.h>

namespace orvex::host {

// Used by one thread at a time (the mount watcher's).
class TableEvents {
 public:
  virtual ~TableEvents() = default;

  // A descriptor and the poll(2) events on it that mean the table may have
  // changed since the last report; valid for the object's lifetime.
  virtual pollfd changes() = 0;

  // Clears a report that poll has just made (a no-op where polling clears it).
  virtual void acknowledge() = 0;
};

}  // namespace orvex::host
