// Every log line carries where it was written (file, line and function) in the build type
// the tests are built with, so that a message pattern of "%{file}:%{line} %{function}"
// points into the source of a release build too. The recorded place is checked against the
// source itself: the line it names must hold the call that wrote the text.

#include "DataLogger.h"
#include "GroundReceiver.h"
#include "testsupport.h"

#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

using testsupport::ChunkFields;

namespace {

struct LoggedLine {
    QString message;
    QString file;
    int line = 0;
    QString function;
};

// Keeps every line of the default category written while it lives, with its context.
class ContextCapture {
public:
    ContextCapture() { previous_ = qInstallMessageHandler(&ContextCapture::handle); }
    ~ContextCapture() { qInstallMessageHandler(previous_); }
    ContextCapture(const ContextCapture &) = delete;
    ContextCapture &operator=(const ContextCapture &) = delete;

    // The first line captured so far whose text holds the given one.
    static std::optional<LoggedLine> find(const QString &text)
    {
        const QMutexLocker locker(&mutex());
        const auto found = std::find_if(lines().begin(), lines().end(),
                                        [&](const LoggedLine &l) { return l.message.contains(text); });
        return found == lines().end() ? std::nullopt : std::optional<LoggedLine>(*found);
    }
    static void clear()
    {
        const QMutexLocker locker(&mutex());
        lines().clear();
    }

private:
    // The handler may be called from any thread that logs.
    static QMutex &mutex()
    {
        static QMutex guard;
        return guard;
    }
    static std::vector<LoggedLine> &lines()
    {
        static std::vector<LoggedLine> captured;
        return captured;
    }
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        if (context.category && qstrcmp(context.category, "default") != 0)
            return;
        const QMutexLocker locker(&mutex());
        lines().push_back({message, QString::fromUtf8(context.file), context.line, QString::fromUtf8(context.function)});
    }

    QtMessageHandler previous_ = nullptr;
};

QString source_line(const QString &path, int number)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (int i = 1; !file.atEnd(); ++i) {
        const QByteArray line = file.readLine();
        if (i == number)
            return QString::fromUtf8(line);
    }
    return {};
}

// Sends the datagrams to a receiver of its own and lets it take them in.
void feed_receiver(const std::vector<QByteArray> &datagrams)
{
    const quint16 port = testsupport::free_udp_port();
    GroundReceiver receiver(nullptr, port);
    receiver.start();
    QUdpSocket platform;
    testsupport::send_all(platform, datagrams, port);
    QTest::qWait(200);
}

void fail_session_folder()
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath("data"));
    blocker.open(QIODevice::WriteOnly); // a file where the data folder should be
    DataLogger logger(dir.filePath("data"));
    logger.start_session();
}

void start_session()
{
    QTemporaryDir dir;
    DataLogger logger(dir.path());
    logger.start_session();
}

void bad_chunk_index()
{
    ChunkFields fields;
    fields.chunk_index = 3;
    feed_receiver({testsupport::make_chunk(fields, "abc")});
}

void duplicate_chunk()
{
    ChunkFields fields;
    fields.total_chunks = 2;
    const QByteArray chunk = testsupport::make_chunk(fields, "abc");
    feed_receiver({chunk, chunk});
}

} // namespace

Q_DECLARE_METATYPE(std::function<void()>)

class LogContextTest : public QObject {
    Q_OBJECT

private slots:
    void context_names_the_writing_line_data();
    void context_names_the_writing_line();
};

void LogContextTest::context_names_the_writing_line_data()
{
    QTest::addColumn<std::function<void()>>("provoke");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("file");

    const QString recorder = QStringLiteral("/src/DataLogger\\.cpp$");
    // The receiver's units move between files as they grow; any file of the station will
    // do, as long as the line named holds the call.
    const QString station = QStringLiteral("/src/\\w+\\.(cpp|h)$");
    QTest::newRow("recorder warning") << std::function<void()>(fail_session_folder) << "无法创建会话目录" << recorder;
    QTest::newRow("recorder info") << std::function<void()>(start_session) << "会话已启动" << recorder;
    QTest::newRow("receiver warning") << std::function<void()>(bad_chunk_index) << "分片索引无效" << station;
    QTest::newRow("receiver's own debug line writer")
        << std::function<void()>(duplicate_chunk) << "已存在，忽略重复包" << station;
}

void LogContextTest::context_names_the_writing_line()
{
    QFETCH(std::function<void()>, provoke);
    QFETCH(QString, text);
    QFETCH(QString, file);

    ContextCapture::clear();
    {
        const ContextCapture capture;
        provoke();
    }
    const std::optional<LoggedLine> found = ContextCapture::find(text);
    QVERIFY2(found, qPrintable("no line with " + text));
    QVERIFY2(found->file.contains(QRegularExpression(file)), qPrintable(found->file));
    QVERIFY(found->line > 0);
    QVERIFY(!found->function.isEmpty());
    QVERIFY2(source_line(found->file, found->line).contains(text),
             qPrintable(QString("%1:%2 does not write the line").arg(found->file).arg(found->line)));
}

QTEST_MAIN(LogContextTest)
#include "tst_logcontext.moc"
