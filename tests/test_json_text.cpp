// The payload writer: the exact text a default JSON writer produces, and the reading side.
#include "support/json_text.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

// Checks the JSON text helpers against literal expected strings, and the parser against both good
// and broken input. A slot ending in _data fills a table, and the slot with the same name without
// the ending runs once for each row, fetching its columns by name. The slots share no state, so
// each can run alone or in any order.
class TestJsonText : public QObject {
    Q_OBJECT
private slots:
    void quote_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "app_1.2.3.bin"
                               << "\"app_1.2.3.bin\"";
        QTest::newRow("empty") << ""
                               << "\"\"";
        QTest::newRow("windows path") << "C:\\Users\\tech\\fw \"new\".bin"
                                      << "\"C:\\\\Users\\\\tech\\\\fw \\\"new\\\".bin\"";
        QTest::newRow("non-ascii path")
            << QString::fromUtf8("/home/jürgen/Прошивка/固件.bin")
            << "\"/home/j\\u00fcrgen/\\u041f\\u0440\\u043e\\u0448\\u0438\\u0432\\u043a\\u0430/\\u56fa\\u4ef6.bin\"";
        QTest::newRow("emoji beyond the basic plane")
            << QString::fromUtf8("wren 🐦.bin") << "\"wren \\ud83d\\udc26.bin\"";
        // The g ends the hex escape before it, because it is no hex digit. A letter from a to f
        // there would become part of the character code.
        QTest::newRow("control characters")
            << QString::fromUtf8("a\nb\tc\rd\be\ff\x01g") << "\"a\\nb\\tc\\rd\\be\\ff\\u0001g\"";
        QTest::newRow("DEL is escaped, tilde is not") << QString::fromUtf8("~\x7f") << "\"~\\u007f\"";
        QTest::newRow("slash is not escaped") << "a/b"
                                              << "\"a/b\"";
    }
    void quote() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(tw::json::quote(text), expected);
        // The text reads back unchanged.
        bool ok = false;
        // The literal is parsed, not the result of quote(), so the reading side is checked on its
        // own.
        QCOMPARE(tw::json::parse(expected, &ok).toString(), text);
        QVERIFY(ok);
    }

    void object_keeps_member_order_and_separators() {
        const QString text = tw::json::dumps_object({{"status", "OK"},
                                                     {"path", QString::fromUtf8("D:\\fw\\ä.bin")},
                                                     {"version", "1.2.3+45"},
                                                     {"size", 4096},
                                                     {"valid", true},
                                                     {"extra", QJsonValue::Null}});
        QCOMPARE(text, QStringLiteral(
                           "{\"status\": \"OK\", \"path\": \"D:\\\\fw\\\\\\u00e4.bin\", \"version\": \"1.2.3+45\", "
                           "\"size\": 4096, \"valid\": true, \"extra\": null}"));
        QVERIFY(!text.contains('\n'));
    }

    void nested_values() {
        QJsonObject device{{"port", "/dev/ttyUSB0"}, {"name", "Quorvel TrailWren"}};
        const QString devices = tw::json::dumps(QJsonArray{device, device});
        // QJsonObject sorts its keys, so name comes before port although port was inserted first.
        // dumps_object() above keeps the order it is given.
        QCOMPARE(devices, QStringLiteral("[{\"name\": \"Quorvel TrailWren\", \"port\": \"/dev/ttyUSB0\"}, "
                                         "{\"name\": \"Quorvel TrailWren\", \"port\": \"/dev/ttyUSB0\"}]"));
        QCOMPARE(tw::json::dumps(QJsonArray{}), QStringLiteral("[]"));
        QCOMPARE(tw::json::dumps(QJsonObject{}), QStringLiteral("{}"));
        // The elements are JSON text already: 1 goes in as a string and comes out as a number.
        QCOMPARE(tw::json::dumps_array({"1", "\"a\""}), QStringLiteral("[1, \"a\"]"));
    }

    void numbers_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << 0.0 << "0";
        QTest::newRow("negative") << -42.0 << "-42";
        // This is 2 to the power of 32, one more than 32 unsigned bits hold, and it must not
        // switch to exponent notation.
        QTest::newRow("large integer") << 4294967296.0 << "4294967296";
        QTest::newRow("fraction") << 0.1 << "0.1";
        QTest::newRow("half") << 1.5 << "1.5";
    }
    void numbers() {
        QFETCH(double, value);
        QFETCH(QString, expected);
        QCOMPARE(tw::json::dumps(QJsonValue(value)), expected);
    }

    void parse_rejects_malformed_text() {
        for (const QString& bad :
             {QString(), QStringLiteral("{"), QStringLiteral("{\"a\": 1} x"), QStringLiteral("1, 2")}) {
            // The flag starts as the opposite of the expected outcome, so parse() has to write it.
            bool ok = true;
            const QJsonValue value = tw::json::parse(bad, &ok);
            QVERIFY2(!ok, qPrintable(bad));
            QVERIFY(value.isUndefined());
        }
        bool ok = false;
        QCOMPARE(tw::json::parse("{\"status\": \"ERROR\"}", &ok).toObject().value("status").toString(),
                 QStringLiteral("ERROR"));
        QVERIFY(ok);
    }
};

QTEST_GUILESS_MAIN(TestJsonText)
#include "test_json_text.moc"
