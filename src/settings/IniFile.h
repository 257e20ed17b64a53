#pragma once

#include <QString>
#include <QStringList>

namespace smsc::settings {

// A Windows-style INI file (UTF-8, UTF-16 with a byte-order mark, or the Chinese code page), read
// and written the way the profile functions do it: sections and
// keys compared without regard to case, values read up to 2047 characters and without a pair of
// enclosing quotation marks, and a write that replaces only its own key (creating the file, the
// section or the key as needed). The file may hold a database password: a new file is created
// readable by its owner only, and an existing file keeps its mode.
class IniFile {
public:
    explicit IniFile(QString path) : m_path(std::move(path)) {}
    const QString& path() const { return m_path; }

    QString readString(const QString& section, const QString& key, const QString& defaultValue) const;
    // Decimal, or hexadecimal after "0x"; non-zero is on. Anything else gives the default.
    bool readBool(const QString& section, const QString& key, bool defaultValue) const;

    // The keys of a section, as written, in file order.
    QStringList keys(const QString& section) const;

    // Raise smsc::Error when the file cannot be written. A file saved as UTF-16 (with its
    // byte-order mark) stays UTF-16.
    void writeString(const QString& section, const QString& key, const QString& value) const;
    void writeBool(const QString& section, const QString& key, bool value) const;

    static constexpr int kMaxValueLength = 2047;

private:
    QString m_path;
};

// Why the settings file at path cannot be used ("cannot use settings file PATH: REASON"): it is
// missing (unless mayBeMissing), a folder, unreadable, or not text (it holds NUL bytes). Empty
// when it can be used.
QString SettingsFileProblem(const QString& path, bool mayBeMissing);

} // namespace smsc::settings
