/*
 * Checks how settings are read from and written back to an INI file, how the service settings are
 * built from it, and where that file is looked for. The fixture gives each test a temporary
 * folder; a test puts exact bytes there or lets IniFile write them, then compares values, raw
 * bytes and file mode. Line endings, encoding and untouched lines therefore count as results too.
 * Some tests keep one IniFile while the file changes beneath it, so reads and writes must work
 * from its current content. The path tests need no fixture, but one of them changes the process
 * environment.
 */
#include "core/Error.h"
#include "settings/IniFile.h"
#include <QStringDecoder>
#include <QStringEncoder>
#include "settings/Settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace smsc;
using namespace smsc::settings;

namespace {

// GoogleTest builds a new fixture for each test, so the folder starts empty and smscenter.ini does
// not exist until the test creates it. QTemporaryDir removes the folder afterwards.
class IniFileTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("smscenter.ini")); }
    // Replaces the whole file, since WriteOnly truncates. Without the Text flag, \r\n reaches the
    // disk unchanged. The return type has to be void because ASSERT_TRUE returns from the function
    // it stands in.
    void writeRaw(const QByteArray& text) {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // A file that cannot be opened gives an empty array, which fails any comparison with expected
    // content.
    QByteArray raw() {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The mask drops the file type bits and leaves the permissions. The struct starts zeroed, so a
    // failed stat yields 0 and does not match an expected mode.
    int mode() {
        struct stat st {};
        ::stat(QFile::encodeName(path()).constData(), &st);
        return int(st.st_mode & 0777);
    }
    QTemporaryDir dir;
    const QString S = QStringLiteral("Server");
};

} // namespace

TEST_F(IniFileTest, ReadsLikeTheProfileFunctions) {
    // SecNum=1 in the earlier [Other] shows that the section is respected, and the differing case
    // of [server] and secnum that names ignore case. Blanks around a value and a pair of quotes
    // are dropped, but a lone quote stays.
    writeRaw(
        "[Other]\r\nSecNum=1\r\n[server]\r\nsecnum = 30 \r\nSMSHour=\"48\"\r\nSMSNum='\r\n; comment=1\r\n"
        "DatabaseConnectionString=sqlite:/a b.db\r\nLong=" +
        QByteArray(3000, 'x') + "\r\n");
    IniFile ini(path());
    EXPECT_EQ(ini.readString(S, QStringLiteral("SECNUM"), QStringLiteral("20")), QStringLiteral("30"));
    EXPECT_EQ(ini.readString(S, QStringLiteral("SMSHour"), QString()), QStringLiteral("48"));
    EXPECT_EQ(ini.readString(S, QStringLiteral("SMSNum"), QString()), QStringLiteral("'"));
    EXPECT_EQ(ini.readString(S, QStringLiteral("comment"), QStringLiteral("none")), QStringLiteral("none"));
    EXPECT_EQ(ini.readString(S, QStringLiteral("Missing"), QStringLiteral("dflt")), QStringLiteral("dflt"));
    // 3000 characters were written; the value comes back with exactly kMaxValueLength of them.
    EXPECT_EQ(ini.readString(S, QStringLiteral("Long"), QString()).size(), IniFile::kMaxValueLength);
    EXPECT_EQ(ini.readString(S, QStringLiteral("DatabaseConnectionString"), QString()),
              QStringLiteral("sqlite:/a b.db"));
}

TEST_F(IniFileTest, BooleansAreNumbers) {
    struct Case {
        const char* value;
        bool expected;
    };
    // Zero is false in decimal and in hex, and other numbers, negative ones too, are true. The
    // texts without a usable number, "abc", "" and "0x", are read with a default of true and must
    // give true.
    const Case cases[] = {{"1", true},  {"0", false},  {"0x0", false}, {"0X1f", true},
                          {"-2", true}, {"abc", true}, {"", true},     {"0x", true}};
    IniFile ini(path());
    for (const Case& c : cases) {
        ini.writeString(S, QStringLiteral("SMSPack"), QString::fromLatin1(c.value));
        EXPECT_EQ(ini.readBool(S, QStringLiteral("SMSPack"), true), c.expected) << c.value;
    }
    ini.writeBool(S, QStringLiteral("SMSPack"), false);
    EXPECT_EQ(ini.readString(S, QStringLiteral("SMSPack"), QString()), QStringLiteral("0"));
}

TEST_F(IniFileTest, WriteCreatesOwnerOnlyFileAndReplacesOnlyItsKey) {
    IniFile ini(path());
    ini.writeString(S, QStringLiteral("SecNum"), QStringLiteral("300"));
    EXPECT_EQ(mode(), 0600);
    EXPECT_EQ(raw(), QByteArray("[Server]\r\nSecNum=300\r\n"));

    // The file is replaced behind the existing IniFile, so the next write must start from this
    // text and not from what ini wrote before.
    writeRaw("; kept\r\n[Other]\r\nA=1\r\n\r\n[SERVER]\r\nSMSNum=80\r\nsecnum=5\r\n[Last]\r\nB=2\r\n");
    ::chmod(QFile::encodeName(path()).constData(), 0640);
    // secnum=5 is found despite its case and rewritten in place with the caller's spelling; the
    // header keeps its own [SERVER].
    ini.writeString(S, QStringLiteral("SecNum"), QStringLiteral("60"));
    // A key the section lacks goes to the end of that section, before [Last]. A missing section,
    // as in the next call, goes to the end of the file after a blank line.
    ini.writeString(S, QStringLiteral("SMSHour"), QStringLiteral("100000"));
    ini.writeString(QStringLiteral("New"), QStringLiteral("K"), QStringLiteral("v"));
    EXPECT_EQ(
        raw(),
        QByteArray("; kept\r\n[Other]\r\nA=1\r\n\r\n[SERVER]\r\nSMSNum=80\r\nSecNum=60\r\nSMSHour=100000\r\n"
                   "[Last]\r\nB=2\r\n\r\n[New]\r\nK=v\r\n"));
    EXPECT_EQ(mode(), 0640) << "an existing file keeps its mode";
}

// Root changes a setting of the service's file (the strip, or 退出软件 writing URL): the service
// can still read it at its next start.
TEST_F(IniFileTest, RootWritingAnotherUsersFileLeavesItTheirs) {
    // Only root may give a file to another user, so the setup below cannot run otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    writeRaw("[Server]\r\nSecNum=20\r\n");
    const QByteArray name = QFile::encodeName(path());
    ASSERT_EQ(::chown(name.constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(name.constData(), 0600), 0);
    IniFile(path()).writeString(S, QStringLiteral("URL"), QStringLiteral("http://127.0.0.1/x"));
    struct stat st {};
    ASSERT_EQ(::stat(name.constData(), &st), 0);
    // A new file put in place by root would belong to uid 0, and with mode 0600 the former owner
    // could no longer open it.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(mode(), 0600);
    EXPECT_TRUE(raw().contains("URL=http://127.0.0.1/x"));
}

TEST_F(IniFileTest, UnwritableFileRaises) {
    // The parent folders do not exist, so the file cannot be created even by root. The failure
    // must reach the caller as an Error.
    IniFile ini(dir.filePath(QStringLiteral("no/such/folder/x.ini")));
    EXPECT_THROW(ini.writeString(S, QStringLiteral("SecNum"), QStringLiteral("1")), Error);
}

TEST_F(IniFileTest, ServiceSettingsDefaultsAndFallbacks) {
    // No file exists yet, so every value here is a default.
    const ServiceSettings none = ServiceSettings::load(IniFile(path()));
    EXPECT_EQ(none.secNum, QStringLiteral("20"));
    EXPECT_EQ(none.smsHour, QStringLiteral("72"));
    EXPECT_EQ(none.smsNum, QStringLiteral("80"));
    EXPECT_TRUE(none.smsPack);
    EXPECT_EQ(none.sendPauseMs, 500);
    EXPECT_EQ(none.sendFromHour, 8);
    EXPECT_EQ(none.sendToHour, 21);
    EXPECT_EQ(none.periodSeconds(), 20);

    // Bad text and a zero are treated differently: SecNum=abc stays as text while periodSeconds()
    // falls back to 20, but SendPauseMs=0 is a valid value and must not become 500. Plain \n line
    // endings are accepted as well.
    writeRaw("[Server]\nSecNum=abc\nSMSNum=x\nSMSPack=0x0\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\n");
    const ServiceSettings odd = ServiceSettings::load(IniFile(path()));
    EXPECT_EQ(odd.secNum, QStringLiteral("abc")); // shown as it is
    EXPECT_EQ(odd.periodSeconds(), 20);
    EXPECT_EQ(odd.smsNum, QStringLiteral("x"));
    EXPECT_FALSE(odd.smsPack);
    EXPECT_EQ(odd.sendPauseMs, 0);
    EXPECT_EQ(odd.sendToHour, 23);
}

// A file saved as "Unicode" by a Windows editor (UTF-16 with its byte-order mark, either order) is
// read, taken as a settings file, and written back in its own encoding.
TEST_F(IniFileTest, AUtf16FileIsReadAndKeepsItsEncoding) {
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "UTF-16LE" : "UTF-16BE");
        const QString text = QStringLiteral("[Server]\r\nSecNum=5\r\nDatabaseConnectionString=sqlite:/srv/短信.db\r\n");
        QStringEncoder encoder(little ? QStringEncoder::Utf16LE : QStringEncoder::Utf16BE);
        // The encoder writes no byte-order mark by default, so the test puts it in front itself.
        const QByteArray bom = little ? QByteArray("\xFF\xFE", 2) : QByteArray("\xFE\xFF", 2);
        writeRaw(bom + QByteArray(encoder.encode(text)));
        EXPECT_EQ(settings::SettingsFileProblem(path(), false), QString());
        IniFile ini(path());
        EXPECT_EQ(ini.readString(S, QStringLiteral("SecNum"), QString()), QStringLiteral("5"));
        EXPECT_EQ(ini.readString(S, QStringLiteral("DatabaseConnectionString"), QString()),
                  QStringLiteral("sqlite:/srv/短信.db"));
        ini.writeString(S, QStringLiteral("SMSNum"), QStringLiteral("9"));
        const QByteArray written = raw();
        ASSERT_TRUE(written.startsWith(bom));
        // The mark is cut off before decoding. What remains must be the old text plus one new
        // line, so the Chinese path has survived the rewrite.
        QStringDecoder decoder(little ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
        EXPECT_EQ(QString(decoder.decode(written.mid(2))), text + QStringLiteral("SMSNum=9\r\n"));
    }
}

// A key the program does not know is said, with the one meant when it is a slip away.
TEST_F(IniFileTest, AnUnknownKeyIsSaidWithTheNearestKnownOne) {
    writeRaw("[Other]\nWhatever=1\n[Server]\nSendFormHour=7\nsecnum=5\nColour=red\nSMSPak=1\n");
    // Warnings come in file order and only for [Server]: Whatever in [Other] is passed over, and
    // secnum is known whatever its case. SendFormHour has two letters swapped and SMSPak lacks
    // one, so both get a suggestion; Colour is close to no known key.
    const QStringList warnings = ServiceSettings::load(IniFile(path())).warnings;
    EXPECT_EQ(warnings, (QStringList{QStringLiteral("设置文件%1的[Server]中的SendFormHour不是已知的设置，已忽略（是否应为SendFromHour？）").arg(path()),
                                     QStringLiteral("设置文件%1的[Server]中的Colour不是已知的设置，已忽略").arg(path()),
                                     QStringLiteral("设置文件%1的[Server]中的SMSPak不是已知的设置，已忽略（是否应为SMSPack？）").arg(path())}));
}

// An installed program keeps its settings in the configuration folder, also when root (who may
// write to /usr/bin) runs it; a program in a folder of its own keeps them beside it.
TEST(SettingsPath, AnInstalledProgramRunByRootKeepsItsSettingsInTheConfigurationFolder) {
    QTemporaryDir config;
    QTemporaryDir unpacked;
    // Points the configuration folder at a temporary one, so the expected path does not depend on
    // who runs the test. The variable belongs to the whole process and is unset at the end to keep
    // it from later tests.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    EXPECT_EQ(DefaultSettingsPath(QStringLiteral("/usr/bin/smscenter")),
              config.filePath(QStringLiteral("smscenter/smscenter.ini")));
    EXPECT_EQ(DefaultSettingsPath(unpacked.filePath(QStringLiteral("smscenter"))),
              unpacked.filePath(QStringLiteral("smscenter.ini")));
    qunsetenv("XDG_CONFIG_HOME");
}

TEST(SettingsPath, ExtensionReplacedOrAppended) {
    EXPECT_EQ(SettingsPathFor(QStringLiteral("/opt/smsc/smscenter")),
              QStringLiteral("/opt/smsc/smscenter.ini"));
    EXPECT_EQ(SettingsPathFor(QStringLiteral("/opt/smsc/SMSCenter.exe")),
              QStringLiteral("/opt/smsc/SMSCenter.ini"));
    // Only the last extension of the file name is replaced: sms.center.bin becomes sms.center.ini,
    // and the dot in the folder v1.2 is left alone.
    EXPECT_EQ(SettingsPathFor(QStringLiteral("/opt/v1.2/sms.center.bin")),
              QStringLiteral("/opt/v1.2/sms.center.ini"));
}
