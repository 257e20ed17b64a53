// The booking journal's reader on any bytes: whole records only, and what it keeps, written again,
// reads back the same with nothing ignored.
#include "FuzzCheck.h"
#include "cycle/Journal.h"

using namespace smsc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const cycle::JournalReading reading = cycle::ReadJournal(FuzzBytes(data, size));
    QByteArray rewritten;
    for (const cycle::JournalEntry& entry : reading.pending) {
        FUZZ_CHECK((!entry.sysNos.isEmpty() || !entry.received.isEmpty()) && entry.seq > 0,
                   "a kept entry is whole");
        FUZZ_CHECK(entry.seq <= reading.lastSeq, "numbers are counted");
        rewritten += cycle::JournalAddLine(entry);
    }
    const cycle::JournalReading again = cycle::ReadJournal(rewritten);
    FUZZ_CHECK(again.pending == reading.pending, "rewriting keeps every entry");
    FUZZ_CHECK(again.badLines == 0, "rewritten lines are whole");
    return 0;
}
