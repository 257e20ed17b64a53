#pragma once

#include <functional>

namespace smsc {

// Runs work on a thread of its own and waits for it with the program's events running, as the
// gateway wait does: long work of a cycle (reading and keeping a large answer) never stands the
// window still. What the work raises is raised here. The work must not touch what the events may
// touch meanwhile (the window, the log, the status).
void RunOffThread(const std::function<void()>& work);

} // namespace smsc
