// The settings reader on the kept corpus of odd files and a few thousand
// files made from them by random damage: each must load, read back the same
// after a save, or give an error naming the file and the line.
#include "../fuzz/settings_property.h"

#include <QDirIterator>
#include <QRandomGenerator>
#include <QTest>

using namespace pavlune;

class tst_settings_fuzz : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void corpus();
    void damagedFiles();

private:
    QList<QByteArray> m_corpus;
    QStringList m_names;
};

// The kept corpus, for every test function whichever runs.
void tst_settings_fuzz::initTestCase()
{
    QDirIterator it(QStringLiteral(FUZZ_CORPUS), QDir::Files);
    while (it.hasNext()) {
        QFile f(it.next());
        QVERIFY(f.open(QIODevice::ReadOnly));
        m_corpus << f.readAll();
        m_names << f.fileName();
    }
    QVERIFY(m_corpus.size() >= 5);
}

void tst_settings_fuzz::corpus()
{
    for (qsizetype i = 0; i < m_corpus.size(); ++i) {
        const QString violation = settings_property_violation(m_corpus[i]);
        QVERIFY2(violation.isEmpty(), qPrintable(m_names[i] + ": " + violation));
    }
    // The kept examples that must load do.
    for (const char *name : {"defaults.ini", "every-field.ini", "quoted-blanks-lf.ini", "odd-values.ini",
                             "utf8-bom.ini", "shift-jis.ini", "site.ini"}) {
        QFile f(QStringLiteral(FUZZ_CORPUS "/") + QLatin1String(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const settings_read r = parse_settings(f.readAll(), fuzz_path);
        QVERIFY2(r.ok(), qPrintable(QLatin1String(name) + QStringLiteral(": ") + r.error));
    }
}

void tst_settings_fuzz::damagedFiles()
{
    QVERIFY(!m_corpus.isEmpty());
    QRandomGenerator random(12122026);
    const char inserts[] = {',', '"', '\r', '\n', '\t', ' ', '\0', '.', '-', 'e', '\xff', '\x81'};
    int loaded = 0;
    for (int i = 0; i < 4000; ++i) {
        QByteArray bytes = m_corpus[random.bounded(m_corpus.size())];
        const int damage = 1 + random.bounded(4);
        for (int d = 0; d < damage; ++d) {
            const int at = bytes.isEmpty() ? 0 : random.bounded(bytes.size() + 1);
            switch (random.bounded(5)) {
            case 0:  // a byte changed
                if (at < bytes.size())
                    bytes[at] = static_cast<char>(random.bounded(256));
                break;
            case 1:  // a telling character put in
                bytes.insert(at, inserts[random.bounded(int(sizeof inserts))]);
                break;
            case 2:  // cut short
                bytes.truncate(at);
                break;
            case 3:  // a piece repeated
                bytes.insert(at, bytes.mid(random.bounded(bytes.size() + 1), random.bounded(40)));
                break;
            default:  // a long number
                bytes.insert(at, QByteArray(random.bounded(400), '9'));
                break;
            }
        }
        const QString violation = settings_property_violation(bytes);
        QVERIFY2(violation.isEmpty(), qPrintable(violation + "\n" + bytes.toPercentEncoding()));
        loaded += parse_settings(bytes, fuzz_path).ok();
    }
    qInfo("4000 damaged files, %d of them still load", loaded);
}

QTEST_GUILESS_MAIN(tst_settings_fuzz)
#include "tst_settings_fuzz.moc"
