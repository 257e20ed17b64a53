#include "core/Error.h"
#include "store/ConnectionString.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace smsc;
using namespace smsc::store;

TEST(ConnectionString, RecognisesEveryForm) {
    struct Case {
        const char* text;
        Backend backend;
    };
    const Case cases[] = {
        {"sqlite:/var/lib/smsc/store.db", Backend::Sqlite},
        {"/var/lib/smsc/store.sqlite", Backend::Sqlite},
        {"postgresql://smsc:pw@127.0.0.1:5432/smsc", Backend::Postgres},
        {"host=127.0.0.1 port=5433 dbname=smsc user=smsc password='a b'", Backend::Postgres},
        {"Driver=FreeTDS;Server=db1;Port=1433;Database=sms;UID=sa;PWD=x", Backend::Odbc},
        {"DSN=smsstore;UID=sa;PWD=x", Backend::Odbc},
        {"Provider=SQLOLEDB.1;Password=x;Persist Security Info=True;User ID=sa;Initial Catalog=sms;Data "
         "Source=db1",
         Backend::Odbc},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseConnectionString(QString::fromUtf8(c.text)).backend, c.backend) << c.text;
    EXPECT_EQ(ParseConnectionString(QStringLiteral("sqlite:/tmp/a b.db")).target.toStdString(),
              "/tmp/a b.db");
}

TEST(ConnectionString, FreeTdsGetsAProtocolVersionWhenItHasNone) {
    struct Case {
        const char* in;
        const char* target;
    };
    const Case cases[] = {
        {"Driver=FreeTDS;Server=db;UID=sa;PWD=x", "Driver=FreeTDS;Server=db;UID=sa;PWD=x;TDS_Version=7.4"},
        {"Driver={FreeTDS};Server=db;", "Driver={FreeTDS};Server=db;TDS_Version=7.4"},
        {"Driver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so;Server=db",
         "Driver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so;Server=db;TDS_Version=7.4"},
        {"Driver=FreeTDS;Server=db;tds_version=7.3", "Driver=FreeTDS;Server=db;tds_version=7.3"},
        {"DSN=sms;UID=sa", "DSN=sms;UID=sa"},
        {"Driver=FreeTDS;Servername=sms", "Driver=FreeTDS;Servername=sms"},
        {"Driver=PostgreSQL Unicode;Server=db", "Driver=PostgreSQL Unicode;Server=db"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseConnectionString(QString::fromUtf8(c.in)).target.toStdString(), c.target);
}

TEST(ConnectionString, QuotedLibpqValuesMayHoldSemicolons) {
    const ConnectionSpec spec =
        ParseConnectionString(QStringLiteral("host=127.0.0.1 dbname=db user=u password='a;b c'"));
    EXPECT_EQ(spec.backend, Backend::Postgres);
    EXPECT_EQ(ParseConnectionString(QStringLiteral("host=h dbname=db password=a;b")).backend,
              Backend::Postgres);
    // An ODBC string with blanks after its semicolons is still ODBC.
    EXPECT_EQ(ParseConnectionString(QStringLiteral("Driver=FreeTDS; Server=h; Database=db; PWD=x")).backend,
              Backend::Odbc);
}

TEST(ConnectionString, DriverTextsLoseThePasswordsOfTheString) {
    struct Case {
        const char* connection;
        const char* text;
        const char* out;
    };
    const Case cases[] = {
        {"postgresql://u:p%40ss@h/db", "password p@ss refused", "password ****** refused"},
        {"Driver=FreeTDS;PWD={a;b}}c}", "login with {a;b}}c} / a;b}c failed",
         "login with ****** / ****** failed"},
        {"host=h dbname=d password='x y'", "bad 'x y' and x y", "bad ****** and ******"},
        {"sqlite:/tmp/s.db", "unable to open database file", "unable to open database file"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaskSecretsIn(QString::fromUtf8(c.text), QString::fromUtf8(c.connection)).toStdString(),
                  c.out)
            << c.connection;
}

TEST(ConnectionString, RefusesUnknownFormsWithoutRepeatingThem) {
    for (const char* text : {"", "hello world", "Server=db1;PWD=secret", "sqlite:"}) {
        try {
            ParseConnectionString(QString::fromUtf8(text));
            ADD_FAILURE() << "accepted: " << text;
        } catch (const Error& e) {
            EXPECT_FALSE(e.message().isEmpty());
            EXPECT_FALSE(e.message().contains(QStringLiteral("secret")));
        }
    }
}

// The strings the data-source dialog writes: every value that could start another attribute is
// quoted, and each reads back as typed.
TEST(ConnectionString, DialogStringsReadBackAsTyped) {
    const QString odbc = OdbcConnectionString(QStringLiteral("db host"), 1433, QStringLiteral("sms;x"),
                                              QStringLiteral("u=1"), QStringLiteral("p}w{;@ "));
    EXPECT_EQ(odbc.toStdString(), "Driver=FreeTDS;Server=db host;Port=1433;Database={sms;x};UID={u=1};"
                                  "PWD={p}}w{;@ };");
    const ConnectionSpec spec = ParseConnectionString(odbc);
    EXPECT_EQ(spec.backend, Backend::Odbc);
    EXPECT_EQ(MaskConnectionString(odbc).toStdString(),
              "Driver=FreeTDS;Server=db host;Port=1433;Database={sms;x};UID={u=1};PWD=******;");
    const QString pg = PostgresConnectionString(QStringLiteral("127.0.0.1"), 5432, QStringLiteral("sms"),
                                                QStringLiteral("sms user"), QStringLiteral("p@ss/:w"));
    EXPECT_EQ(pg.toStdString(), "postgresql://sms%20user:p%40ss%2F%3Aw@127.0.0.1:5432/sms");
    EXPECT_EQ(ParseConnectionString(pg).backend, Backend::Postgres);

    // And back into the dialog's fields, from its own strings and from the others' forms.
    const auto fields = [](const QString& s) {
        const ConnectionFields f = FieldsOf(s);
        QStringList parts;
        parts << QString::number(int(f.backend)) << f.server << QString::number(f.port) << f.database << f.user
              << f.password;
        return parts.join(QLatin1Char('|'));
    };
    EXPECT_EQ(fields(odbc), QStringLiteral("0|db host|1433|sms;x|u=1|p}w{;@ "));
    EXPECT_EQ(fields(pg), QStringLiteral("1|127.0.0.1|5432|sms|sms user|p@ss/:w"));
    EXPECT_EQ(fields(QStringLiteral("host=db port=5433 dbname=sms user=u password='a b'")),
              QStringLiteral("1|db|5433|sms|u|a b"));
    EXPECT_EQ(fields(QStringLiteral("Provider=SQLOLEDB;Data Source=srv,1444;Initial Catalog=sms;User ID=u;Password=p")),
              QStringLiteral("0|srv|1444|sms|u|p"));
    EXPECT_EQ(fields(QStringLiteral("sqlite:/srv/sms.db")), QStringLiteral("2|/srv/sms.db|0|||"));
}

TEST(ConnectionString, AdoStringBecomesFreeTdsString) {
    EXPECT_EQ(
        AdoToOdbc(QStringLiteral("Provider=SQLOLEDB.1;Password=p@ss;Persist Security Info=True;User ID=sa;"
                                 "Initial Catalog=SmsDb;Data Source=192.168.1.20,1500"))
            .toStdString(),
        "Driver=FreeTDS;Server=192.168.1.20;Port=1500;Database=SmsDb;UID=sa;PWD={p@ss};TDS_Version=7.4;"
        "ClientCharset=UTF-8");
    EXPECT_EQ(AdoToOdbc(QStringLiteral("Provider=SQLNCLI11;Data Source=dbhost;Initial Catalog=sms;User ID=u;"
                                       "Password=\"a;b}c\""))
                  .toStdString(),
              "Driver=FreeTDS;Server=dbhost;Port=1433;Database=sms;UID=u;PWD={a;b}}c};TDS_Version=7.4;"
              "ClientCharset=UTF-8");
    EXPECT_EQ(AdoToOdbc(QStringLiteral("Provider=SQLOLEDB;Data Source=srv\\SQLEXPRESS;User ID=u;Password=p"))
                  .toStdString(),
              "Driver=FreeTDS;Server=srv\\SQLEXPRESS;UID=u;PWD=p;TDS_Version=7.4;ClientCharset=UTF-8");
    EXPECT_THROW(AdoToOdbc(QStringLiteral("Provider=SQLOLEDB;Integrated Security=SSPI;Data Source=db1")),
                 Error);
    EXPECT_THROW(AdoToOdbc(QStringLiteral("Provider=SQLOLEDB;User ID=u")), Error);
}

TEST(ConnectionString, MaskingHidesEveryPasswordForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Driver=FreeTDS;Server=db;UID=sa;PWD=secret;Database=x",
         "Driver=FreeTDS;Server=db;UID=sa;PWD=******;Database=x"},
        {"DSN=s;uid=sa;pwd={se;cr}}et}", "DSN=s;uid=sa;pwd=******"},
        {"Provider=SQLOLEDB.1;Password=secret;User ID=sa;Data Source=db",
         "Provider=SQLOLEDB.1;Password=******;User ID=sa;Data Source=db"},
        {"Provider=SQLOLEDB;Password=\"se;cret\";User ID=sa", "Provider=SQLOLEDB;Password=******;User ID=sa"},
        {"postgresql://smsc:secret@127.0.0.1:5432/db", "postgresql://smsc:******@127.0.0.1:5432/db"},
        {"postgresql://smsc@host/db?password=secret&sslmode=require",
         "postgresql://smsc@host/db?password=******&sslmode=require"},
        {"host=127.0.0.1 dbname=db password=secret user=u",
         "host=127.0.0.1 dbname=db password=****** user=u"},
        {"host=h password='se cret' dbname=db", "host=h password=****** dbname=db"},
        // Not a valid string (text right after the closing quote), but nothing of it is shown.
        {"host=h password='se cret'tail dbname=db", "host=h password=****** dbname=db"},
        {"sqlite:/var/lib/store.db", "sqlite:/var/lib/store.db"},
        {"Driver=FreeTDS;PWD;Server=db", "Driver=FreeTDS;PWD;Server=db"}, // a key without a value
        // A raw "@" in the password: the user information ends at the last "@" of the authority.
        {"postgresql://smsc:p@ss@word@127.0.0.1/db", "postgresql://smsc:******@127.0.0.1/db"},
        {"postgres://u:pw@h:5432/db?sslpassword=key&password=x#frag",
         "postgres://u:******@h:5432/db?sslpassword=******&password=******#frag"},
        {"host=h dbname=db sslpassword=keypw sslkey=/k", "host=h dbname=db sslpassword=****** sslkey=/k"},
        {"host=h dbname=db password = 'se;cr\\'et' user=u", "host=h dbname=db password = ****** user=u"},
        {"host=h dbname=db password=se;cret user=u", "host=h dbname=db password=****** user=u"},
        {"Driver=FreeTDS;Server=db;PWD={a;b}}c;d};UID=sa", "Driver=FreeTDS;Server=db;PWD=******;UID=sa"},
        {"DSN=s;Password='it''s;x';UID=u", "DSN=s;Password=******;UID=u"},
        // Neither form plainly: masked as each would read it, so that masking twice changes nothing.
        {"host==1D=sa;PWD=ms u\x01s;D=x password=Zq7", "host==1D=sa;PWD=******;D=x password=******"},
        {"PWD=a password=b;UID=u", "PWD=******"}, // more is hidden rather than less
    };
    for (const Case& c : cases) {
        const QString masked = MaskConnectionString(QString::fromUtf8(c.in));
        EXPECT_EQ(masked.toStdString(), c.out);
        EXPECT_EQ(MaskConnectionString(masked), masked) << c.in;
    }
}
