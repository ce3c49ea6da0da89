// The Debian package: what it declares and what it installs, unpacked into
// a scratch root, and that the programs in it start.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// Qt Test calls initTestCase first, then each slot in declaration order; only initTestCase builds
// and unpacks the package, and every other slot reads m_deb and m_root from it, so a failure there
// fails the whole run.
class tst_package : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void declaresItsDependencies();
    void installsProgramsDesktopEntryAndIcon();
    void installsManualPageAndCopyright();
    void installedProgramsStart();
    void installsTheHeadlessUserUnit();
    void lintianFindsNoError();

private:
    // Holds the built .deb and the unpacked tree under "root"; QTemporaryDir removes it all when
    // the test object is destroyed.
    QTemporaryDir m_out;
    QString m_deb;
    QString m_root;
    QString run(const QString &program, const QStringList &args, int *exit_code = nullptr);
};

// Runs a program and returns its standard output and error mixed together in arrival order.
QString tst_package::run(const QString &program, const QStringList &args, int *exit_code)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // Waits at most two minutes; a program that hangs or never starts yields the marker text and
    // leaves *exit_code untouched, so callers that set it to -1 beforehand see a failure.
    if (!p.waitForFinished(120000))
        return QStringLiteral("(did not finish)");
    if (exit_code)
        *exit_code = p.exitCode();
    return QString::fromUtf8(p.readAll());
}

void tst_package::initTestCase()
{
    int code = -1;
    // Builds the package from the build tree's CPack configuration with the DEB generator, writing
    // into the scratch folder.
    const QString out = run(QStringLiteral("cpack"), {QStringLiteral("--config"), QStringLiteral(BUILD_DIR "/CPackConfig.cmake"),
                                                      QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"),
                                                      m_out.path()},
                            &code);
    QVERIFY2(code == 0, qPrintable(out));
    // Exactly one .deb must come out; none or a second one stops the test here.
    const QStringList debs = QDir(m_out.path()).entryList({QStringLiteral("*.deb")});
    QCOMPARE(debs.size(), 1);
    m_deb = QDir(m_out.path()).absoluteFilePath(debs.first());
    m_root = QDir(m_out.path()).absoluteFilePath(QStringLiteral("root"));
    // dpkg-deb -x prints nothing on success, so an empty merged output and exit status 0 together
    // mean the tree was unpacked.
    QCOMPARE(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_deb, m_root}, &code), QString());
    QCOMPARE(code, 0);
}

void tst_package::declaresItsDependencies()
{
    // dpkg-deb -f prints one "Field: value" line for each field asked for.
    const QString fields = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), m_deb, QStringLiteral("Package"),
                                                            QStringLiteral("Version"), QStringLiteral("Depends")});
    QVERIFY2(fields.contains(QStringLiteral("Package: pavlune")), qPrintable(fields));
    QVERIFY2(fields.contains(QStringLiteral("Version: " PAVLUNE_VERSION)), qPrintable(fields));
    // Matched as substrings, so any version constraint written after a package name in Depends
    // does not change the result.
    for (const char *dep : {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6serialport6", "libqt6dbus6", "libqt6svg6", "libindiclient1", "liberfa1",
                            "fonts-ipafont-gothic"})
        QVERIFY2(fields.contains(QLatin1String(dep)), dep);
}

void tst_package::installsProgramsDesktopEntryAndIcon()
{
    // Each program must be a regular file with execute permission in the unpacked tree.
    for (const char *program : {"usr/bin/pavlune", "usr/bin/pavlune-mount-sim"}) {
        const QFileInfo f(QDir(m_root).absoluteFilePath(QLatin1String(program)));
        QVERIFY2(f.isFile() && f.isExecutable(), program);
    }
    QVERIFY(QFileInfo::exists(QDir(m_root).absoluteFilePath(QStringLiteral("usr/share/icons/hicolor/scalable/apps/pavlune.svg"))));
    QFile desktop(QDir(m_root).absoluteFilePath(QStringLiteral("usr/share/applications/pavlune.desktop")));
    QVERIFY(desktop.open(QIODevice::ReadOnly));
    const QString entry = QString::fromUtf8(desktop.readAll());
    // Each expected line ends in a newline, so the value must end the line exactly: "Exec=pavlune
    // --night" would not match "Exec=pavlune\n".
    for (const char *line : {"Exec=pavlune\n", "Icon=pavlune\n", "Categories=Science;Astronomy;\n"})
        QVERIFY2(entry.contains(QLatin1String(line)), line);
    QVERIFY(entry.contains(QStringLiteral("Name[ja]=Pavlune 追尾停止タイマー")));
    QVERIFY(entry.contains(QStringLiteral("Comment[ja]=")));
}

void tst_package::installsManualPageAndCopyright()
{
    int code = -1;
    // gzip -dc decompresses the manual page to standard output; a corrupt archive shows up as a
    // non-zero exit status.
    const QString page = run(QStringLiteral("gzip"), {QStringLiteral("-dc"), QDir(m_root).absoluteFilePath(
                                                                            QStringLiteral("usr/share/man/man1/pavlune.1.gz"))},
                             &code);
    QCOMPARE(code, 0);
    // Every option, every file the program keeps, every exit status.
    for (const char *part : {".TH PAVLUNE 1", "\\-\\-night", "\\-\\-version", "\\-\\-help", "\\-\\-serial",
                             "\\-\\-indi ", "\\-\\-indi\\-device", "\\-\\-after\\-stop", "PAVLUNE_RESULT",
                             "pavlune.ini", "pavlune.log", "pavlune.log.3", "pavlune.lock", ".SH EXIT STATUS",
                             ".B 0\n", ".B 1\n", ".B 2\n"})
        QVERIFY2(page.contains(QLatin1String(part)), part);
    // The server and device are written one way throughout.
    QVERIFY2(!page.contains(QStringLiteral("HOST")) && !page.contains(QStringLiteral("\\fINAME")), "the synopsis mixes forms");
    // gzip -t only checks the archive and prints nothing when it is sound, so an empty result is
    // the pass.
    QCOMPARE(run(QStringLiteral("gzip"), {QStringLiteral("-t"), QDir(m_root).absoluteFilePath(
                                                                 QStringLiteral("usr/share/man/man1/pavlune-mount-sim.1.gz"))},
                 &code),
             QString());
    // Every picture and page the installed README links to lies where its
    // link points.
    const QDir doc(QDir(m_root).absoluteFilePath(QStringLiteral("usr/share/doc/pavlune")));
    QFile readme(doc.absoluteFilePath(QStringLiteral("README.md")));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QString readme_text = QString::fromUtf8(readme.readAll());
    // Captures the target of each Markdown link "](target)", dropping any "#anchor" into the
    // second group; a colon stops the match, so links with a scheme such as https: are skipped.
    // For example, "](docs/window.png)" yields "docs/window.png" and "](README.md#usage)" yields
    // "README.md".
    static const QRegularExpression link(QStringLiteral("\\]\\(([^)#:]+)(#[^)]*)?\\)"));
    QStringList linked;
    for (const QRegularExpressionMatch &m : link.globalMatch(readme_text))
        linked << m.captured(1);
    QVERIFY(linked.contains(QStringLiteral("docs/window.png")));
    for (const QString &target : linked)
        QVERIFY2(QFileInfo(doc.absoluteFilePath(target)).size() > 100, qPrintable(target));

    QFile copyright(QDir(m_root).absoluteFilePath(QStringLiteral("usr/share/doc/pavlune/copyright")));
    QVERIFY(copyright.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(copyright.readAll());
    for (const char *field : {"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
                              "Upstream-Name: Pavlune", "Files: *", "Copyright: ", "License: "})
        QVERIFY2(text.contains(QLatin1String(field)), field);
}

void tst_package::installedProgramsStart()
{
    int code = -1;
    run(QDir(m_root).absoluteFilePath(QStringLiteral("usr/bin/pavlune-mount-sim")), {QStringLiteral("x")}, &code);
    QCOMPARE(code, 2);  // its usage message: it runs

    // The window starts in a folder of its own and keeps running.
    QTemporaryDir work;
    QProcess window;
    window.setWorkingDirectory(work.path());
    window.start(QDir(m_root).absoluteFilePath(QStringLiteral("usr/bin/pavlune")), {});
    QVERIFY(window.waitForStarted());
    // Passes only if the window is still running after 1.5 s; if it exits sooner, its error output
    // is shown.
    QVERIFY2(!window.waitForFinished(1500), qPrintable(window.readAllStandardError()));
    // Killed, then waited for, so that the process has ended before the QProcess object goes out
    // of scope.
    window.kill();
    window.waitForFinished();
}

void tst_package::installsTheHeadlessUserUnit()
{
    QFile unit(QDir(m_root).absoluteFilePath(QStringLiteral("usr/lib/systemd/user/pavlune@.service")));
    QVERIFY(unit.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(unit.readAll());
    // A night left by a run that died is resumed; otherwise one is armed.
    // Started again after a crash, not after its own ends; its commands
    // outlive it.
    for (const char *line : {"\nExecStart=/bin/sh -c 'if [ -e pavlune.night ]; then exec pavlune --headless --resume; "
                             "else exec pavlune --headless --arm; fi'\n",
                             "\nWorkingDirectory=%h/%I\n", "\nSuccessExitStatus=4\n", "\nRestart=on-failure\n",
                             "\nRestartPreventExitStatus=1 3 5\n", "\nKillMode=process\n", "\nDocumentation=man:pavlune(1)\n"})
        QVERIFY2(text.contains(QLatin1String(line)), line);

    // The installed program runs headless with no display: asked without
    // --arm, it says what it needs.
    QTemporaryDir work;
    QProcess night;
    night.setWorkingDirectory(work.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these variables no display platform can be chosen, so the run shows whether headless
    // mode needs one.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    night.setProcessEnvironment(env);
    night.start(QDir(m_root).absoluteFilePath(QStringLiteral("usr/bin/pavlune")), {QStringLiteral("--headless"), QStringLiteral("--arm")});
    // A run that hangs past 30 s fails here instead of blocking the suite.
    QVERIFY(night.waitForFinished(30000));
    QCOMPARE(night.exitCode(), 1);  // no pavlune.ini in that folder
    QVERIFY(QString::fromUtf8(night.readAllStandardError()).contains(QStringLiteral("pavlune.ini がありません")));
}

void tst_package::lintianFindsNoError()
{
    // Debian's own checks: stripped programs, a changelog, a maintainer
    // with an address, a synopsis of the right length, and the rest.
    int code = -1;
    // A display limit of 0 makes lintian print every occurrence of each tag instead of a shortened
    // list.
    const QString out = run(QStringLiteral("lintian"), {QStringLiteral("--tag-display-limit"), QStringLiteral("0"), m_deb},
                            &code);
    QStringList errors;
    // Only lines marked "E: " (errors) count; warnings and notes do not fail the test.
    for (const QString &line : out.split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("E: ")))
            errors << line;
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    // A non-zero exit from lintian fails the test even when no error line was printed.
    QVERIFY2(code == 0, qPrintable(out));
    const QString fields = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), m_deb, QStringLiteral("Maintainer")});
    // The Maintainer field must contain an e-mail address, and not one on localhost.
    QVERIFY2(fields.contains(QLatin1Char('@')) && !fields.contains(QStringLiteral("localhost")), qPrintable(fields));
    QVERIFY(QFileInfo::exists(QDir(m_root).absoluteFilePath(QStringLiteral("usr/share/doc/pavlune/changelog.gz"))));
}

// Runs under QCoreApplication; the window is only started as a separate process, so the test
// itself needs no display.
QTEST_GUILESS_MAIN(tst_package)
#include "tst_package.moc"
