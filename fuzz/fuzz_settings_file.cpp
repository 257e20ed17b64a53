// The settings file reader on any bytes: values are read within their length limit, and a value
// written is read back as written, whatever else the file held.
#include "FuzzCheck.h"
#include "settings/IniFile.h"

#include <QFile>
#include <QTemporaryDir>

using namespace smsc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fuzz.ini"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(FuzzBytes(data, size));
    }
    const settings::IniFile ini(path);
    const QString section = QStringLiteral("Server");
    for (const char* key : {"DatabaseConnectionString", "SecNum", "SMSNum", "SMSHour", "SMSPack"}) {
        const QString value = ini.readString(section, QLatin1String(key), QStringLiteral("default"));
        FUZZ_CHECK(value.size() <= settings::IniFile::kMaxValueLength, "a value within its limit");
    }
    ini.readBool(section, QStringLiteral("SMSPack"), true);
    ini.writeString(section, QStringLiteral("SecNum"), QStringLiteral("42"));
    FUZZ_CHECK(ini.readString(section, QStringLiteral("SecNum"), QString()) == QLatin1String("42"),
               "a written value is read back");
    return 0;
}
