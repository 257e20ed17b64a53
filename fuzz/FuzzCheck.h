/*
 * Gives the fuzz targets a check that prints the failed property and aborts, and a conversion of
 * the raw input to a QByteArray.
 */
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cstdlib>

// A property that does not hold ends the run like a crash, with the input saved by libFuzzer.
#define FUZZ_CHECK(condition, what)                                                                          \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "property failed: %s (%s)\n", what, #condition);                            \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

// The array holds its own copy of the input; zero bytes survive because the size is passed
// explicitly.
inline QByteArray FuzzBytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}
