#pragma once

namespace smsc {

// Lower the calling thread's scheduling priority one step below normal. Best effort: a failure
// leaves the thread at its priority.
void LowerCurrentThreadPriority();

} // namespace smsc
