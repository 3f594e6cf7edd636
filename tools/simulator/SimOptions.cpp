/*
 * Turns the simulator's command line into SimOptions, help text or an error message. One table
 * lists every option with its help text, built from a default SimOptions so the help shows the
 * defaults. parse_options registers the table with QCommandLineParser, then a chain of read_
 * helpers pulls each group of values through an OptionReader that checks their ranges. Options not
 * given keep their defaults, and the first bad value stops the chain with its message in the
 * outcome.
 */
#include "SimOptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QHostInfo>
#include <QRegularExpression>
#include <algorithm>
#include <limits>
#include <vector>

namespace {

// One row of the option table; the description already has its default filled in.
struct OptionEntry {
    const char *name;
    const char *value_name; // nullptr for a switch
    QString description;
};

QString num(double value)
{
    // Up to ten significant digits with no trailing zeros, so 0.5 prints as 0.5 and a latitude
    // keeps its decimals.
    return QString::number(value, 'g', 10);
}

// d supplies the defaults quoted in the help; each name here must match the name a read_ helper
// queries.
std::vector<OptionEntry> option_table(const SimOptions &d)
{
    return {
        {"host", "address", QStringLiteral("Station host name or address (default %1).").arg(d.host.toString())},
        {"port", "port", QStringLiteral("Station video port (default %1).").arg(d.port)},
        {"source-port", "port",
         QStringLiteral("Send from this local port, so that the station takes every run for the same "
                        "sender (default: a free port the system picks).")},
        {"chunk-size", "bytes", QStringLiteral("Largest payload of one chunk (default %1).").arg(d.chunk_size)},
        {"images", "folder", QStringLiteral("Play the images of a folder in name order instead of the test pattern.")},
        {"replay", "session-folder",
         QStringLiteral("Replay a recorded session (the folder of frame_NNNNNN.jpg and the "
                        "session_<name>.csv beside it) with its own track and timing.")},
        {"encoding", "jpeg|yuyv", QStringLiteral("Frame encoding (default jpeg). JPEG files are sent unchanged.")},
        {"quality", "10-100", QStringLiteral("JPEG quality (default %1).").arg(d.quality)},
        {"size", "WxH",
         QStringLiteral("Size of the test pattern and of YUYV frames: 640x480, 1280x720 or "
                        "1920x1080 for YUYV (default %1x%2).").arg(d.size.width()).arg(d.size.height())},
        {"lat", "degrees", QStringLiteral("Latitude of the circle's centre (default %1).").arg(num(d.centre.lat))},
        {"lon", "degrees", QStringLiteral("Longitude of the circle's centre (default %1).").arg(num(d.centre.lon))},
        {"alt", "metres", QStringLiteral("Altitude (default %1).").arg(num(d.centre.alt))},
        {"radius", "metres", QStringLiteral("Radius of the circle flown (default %1).").arg(num(d.radius_m))},
        {"speed", "m/s", QStringLiteral("Ground speed on the circle (default %1).").arg(num(d.speed_mps))},
        {"fps", "rate", QStringLiteral("Frames per second (default %1).").arg(num(d.fps))},
        {"frames", "count", QStringLiteral("Stop after this many frames (default: no limit).")},
        {"duration", "seconds", QStringLiteral("Stop after this many seconds (default: no limit).")},
        {"pacing", "burst|spread",
         QStringLiteral("Send each frame's chunks at once, as an encoder does, or spread over "
                        "the frame interval (default burst).")},
        {"loss", "p", QStringLiteral("Probability that a chunk is lost.")},
        {"duplicate", "p", QStringLiteral("Probability that a chunk is sent twice.")},
        {"reorder", "p", QStringLiteral("Probability that a frame's chunks are shuffled.")},
        {"bad-magic", "p", QStringLiteral("Probability that a chunk carries a wrong magic.")},
        {"bad-length", "p", QStringLiteral("Probability that a chunk's data_len disagrees with its size.")},
        {"wrong-total", "p", QStringLiteral("Probability that a chunk disagrees on total_chunks.")},
        {"seed", "number", QStringLiteral("Seed of the link faults; a run repeats with the same seed (default %1).").arg(d.seed)},
        {"device-info-port", "port",
         QStringLiteral("Port for device information requests and answers (default %1).").arg(d.device_info_port)},
        {"device-info-interval", "seconds",
         QStringLiteral("Also send the device information unprompted this often; 0 only answers "
                        "requests (default %1).").arg(num(d.device_info_interval_s))},
        {"progress", nullptr, QStringLiteral("Print progress even when standard output is not a terminal.")},
    };
}

// Reads the options one by one into a SimOptions; the first bad value ends the reading.
class OptionReader {
public:
    // Keeps a reference to the caller's error string, so a failed check writes its message
    // straight to where the caller reads it.
    OptionReader(const QCommandLineParser &parser, QString &error) : parser_(parser), error_(error) {}

    bool number(const QString &name, double min, double max, double &out)
    {
        // An option that was not given is not an error and leaves out at its default.
        if (!parser_.isSet(name))
            return true;
        bool ok = false;
        const double value = parser_.value(name).toDouble(&ok);
        // Bounds are inclusive; text that is not a number fails to parse, and NaN fails because
        // every comparison with it is false.
        if (ok && value >= min && value <= max) {
            out = value;
            return true;
        }
        return fail(name, QStringLiteral("a number from %1 to %2").arg(num(min), num(max)));
    }

    // Parses as a 64-bit integer and checks the range before converting to T; fractional input
    // such as 2.5 fails to parse and is rejected.
    template <typename T>
    bool integer(const QString &name, qint64 min, qint64 max, T &out)
    {
        if (!parser_.isSet(name))
            return true;
        bool ok = false;
        const qint64 value = parser_.value(name).toLongLong(&ok);
        if (ok && value >= min && value <= max) {
            out = T(value);
            return true;
        }
        return fail(name, QStringLiteral("a whole number from %1 to %2").arg(min).arg(max));
    }

    // names and values are parallel lists; the match is exact and case-sensitive, so 'JPEG' is
    // rejected while 'jpeg' picks values[0].
    template <typename T>
    bool choice(const QString &name, const QStringList &names, const std::vector<T> &values, T &out)
    {
        if (!parser_.isSet(name))
            return true;
        const qsizetype index = names.indexOf(parser_.value(name));
        if (index >= 0) {
            out = values[size_t(index)];
            return true;
        }
        return fail(name, names.join(QLatin1String(" or ")));
    }

    // Probabilities are numbers from 0 to 1, both ends included.
    bool probability(const QString &name, double &out) { return number(name, 0.0, 1.0, out); }

    // Returns false so the && chains stop at the first bad option, with a message like "--port
    // expects a whole number from 1 to 65535, not '70000'".
    bool fail(const QString &name, const QString &expected)
    {
        error_ = QStringLiteral("--%1 expects %2, not '%3'").arg(name, expected, parser_.value(name));
        return false;
    }

    // Let the read_ helpers query options and set messages that fit none of the checks above.
    const QCommandLineParser &parser() const { return parser_; }
    QString &error() { return error_; }

private:
    const QCommandLineParser &parser_;
    QString &error_;
};

bool read_host(OptionReader &in, QHostAddress &host)
{
    // Without --host the default address stays.
    if (!in.parser().isSet(QStringLiteral("host")))
        return true;
    const QString name = in.parser().value(QStringLiteral("host"));
    // A literal IPv4 or IPv6 address needs no lookup.
    if (host.setAddress(name))
        return true;
    // The station listens on IPv4, so an IPv4 address of the name is preferred.
    const QHostInfo info = QHostInfo::fromName(name);
    const QList<QHostAddress> addresses = info.addresses();
    const auto ipv4 = std::find_if(addresses.begin(), addresses.end(), [](const QHostAddress &a) {
        return a.protocol() == QAbstractSocket::IPv4Protocol;
    });
    // With no IPv4 address the first address found is taken; only a lookup that finds nothing is
    // an error, reported with the resolver's text.
    if (!addresses.isEmpty()) {
        host = ipv4 != addresses.end() ? *ipv4 : addresses.first();
        return true;
    }
    in.error() = QStringLiteral("cannot resolve host '%1': %2").arg(name, info.errorString());
    return false;
}

// 65507 is 65535 less the 20-byte IPv4 and 8-byte UDP headers, so a chunk carrying max_chunk
// payload bytes still fits one datagram.
bool read_link(OptionReader &in, SimOptions &o)
{
    // The largest UDP payload over IPv4 less the chunk header.
    constexpr int max_chunk = 65507 - PacketHeader::size();
    return read_host(in, o.host) && in.integer(QStringLiteral("port"), 1, 65535, o.port)
        && in.integer(QStringLiteral("source-port"), 1, 65535, o.source_port)
        && in.integer(QStringLiteral("chunk-size"), 1, max_chunk, o.chunk_size);
}

bool read_source(OptionReader &in, SimOptions &o)
{
    const QCommandLineParser &p = in.parser();
    const bool images = p.isSet(QStringLiteral("images"));
    const bool replay = p.isSet(QStringLiteral("replay"));
    // Both sources at once are refused; with neither, the source stays at its default.
    if (images && replay) {
        in.error() = QStringLiteral("--images and --replay exclude each other");
        return false;
    }
    if (images || replay) {
        o.source = images ? SourceKind::Images : SourceKind::Replay;
        // Only the path is taken; nothing here checks that the folder exists.
        o.source_path = p.value(images ? QStringLiteral("images") : QStringLiteral("replay"));
    }
    return true;
}

bool read_size(OptionReader &in, QSize &size)
{
    const QString name = QStringLiteral("size");
    if (!in.parser().isSet(name))
        return true;
    // One to four digits per side, so at most 9999x9999; a value like '640 x 480' fails to match.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,4})x(\\d{1,4})$"));
    const QRegularExpressionMatch match = pattern.match(in.parser().value(name));
    const QSize parsed(match.captured(1).toInt(), match.captured(2).toInt());
    // An unmatched value reads as 0x0, but hasMatch rejects it first; the 16-pixel minimum is
    // checked on top of the pattern.
    if (!match.hasMatch() || parsed.width() < 16 || parsed.height() < 16)
        return in.fail(name, QStringLiteral("WIDTHxHEIGHT from 16x16 to 9999x9999"));
    size = parsed;
    return true;
}

bool read_encoding(OptionReader &in, SimOptions &o)
{
    // Encoding, quality and size are read first so the YUYV check below sees their final values,
    // given or default.
    if (!in.choice(QStringLiteral("encoding"), {QStringLiteral("jpeg"), QStringLiteral("yuyv")},
                   std::vector<Encoding>{Encoding::Jpeg, Encoding::Yuyv}, o.encoding)
        || !in.integer(QStringLiteral("quality"), JPEG_MIN_QUALITY, JPEG_MAX_QUALITY, o.quality)
        || !read_size(in, o.size))
        return false;
    // The station tells a raw frame's resolution from its byte count, and knows only these.
    static const QList<QSize> yuyv_sizes{{640, 480}, {1280, 720}, {1920, 1080}};
    // The check also covers a size left at its default when only --encoding yuyv is given.
    if (o.encoding == Encoding::Yuyv && !yuyv_sizes.contains(o.size)) {
        in.error() = QStringLiteral("YUYV frames must be 640x480, 1280x720 or 1920x1080");
        return false;
    }
    return true;
}

bool read_track(OptionReader &in, SimOptions &o)
{
    // Altitude takes any finite number; infinity is beyond the largest double and fails.
    const double big = std::numeric_limits<double>::max();
    // Latitude and longitude are limited to valid degrees; a radius of 0 is allowed and keeps the
    // circle track on its centre.
    return in.number(QStringLiteral("lat"), -90.0, 90.0, o.centre.lat)
        && in.number(QStringLiteral("lon"), -180.0, 180.0, o.centre.lon)
        && in.number(QStringLiteral("alt"), -big, big, o.centre.alt)
        && in.number(QStringLiteral("radius"), 0.0, 1.0e6, o.radius_m)
        && in.number(QStringLiteral("speed"), 0.0, 1.0e4, o.speed_mps);
}

bool read_rate(OptionReader &in, SimOptions &o)
{
    // fps is at least 0.01 and so never zero, which matters because CircleTrack divides the frame
    // number by it.
    return in.number(QStringLiteral("fps"), 0.01, 1000.0, o.fps)
        && in.integer(QStringLiteral("frames"), 0, std::numeric_limits<quint32>::max(), o.frames)
        && in.number(QStringLiteral("duration"), 0.0, 1.0e9, o.duration_s)
        && in.choice(QStringLiteral("pacing"), {QStringLiteral("burst"), QStringLiteral("spread")},
                     std::vector<Pacing>{Pacing::Burst, Pacing::Spread}, o.pacing);
}

bool read_faults(OptionReader &in, SimOptions &o)
{
    FaultRates &f = o.faults;
    // Each of the six fault rates is a probability; the seed spans the whole quint32 range
    // FaultInjector takes.
    return in.probability(QStringLiteral("loss"), f.loss)
        && in.probability(QStringLiteral("duplicate"), f.duplicate)
        && in.probability(QStringLiteral("reorder"), f.reorder)
        && in.probability(QStringLiteral("bad-magic"), f.bad_magic)
        && in.probability(QStringLiteral("bad-length"), f.bad_length)
        && in.probability(QStringLiteral("wrong-total"), f.wrong_total)
        && in.integer(QStringLiteral("seed"), 0, std::numeric_limits<quint32>::max(), o.seed);
}

bool read_device_info(OptionReader &in, SimOptions &o)
{
    // --progress takes no value; it is true exactly when given.
    o.progress = in.parser().isSet(QStringLiteral("progress"));
    // An interval of 0 is allowed; its help text says that then only requests are answered.
    return in.integer(QStringLiteral("device-info-port"), 1, 65535, o.device_info_port)
        && in.number(QStringLiteral("device-info-interval"), 0.0, 86400.0, o.device_info_interval_s);
}

} // namespace

ParseOutcome parse_options(const QStringList &arguments)
{
    // outcome.options starts at its defaults, which the help text quotes and every option not
    // given keeps.
    ParseOutcome outcome;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays the camera platform for the Varelon ground station: video frames as UDP chunks "
        "and the device information channel."));
    const QCommandLineOption help = parser.addHelpOption();
    for (const OptionEntry &entry : option_table(outcome.options)) {
        const QString name = QString::fromLatin1(entry.name);
        parser.addOption(entry.value_name
                             ? QCommandLineOption(name, entry.description, QString::fromLatin1(entry.value_name))
                             : QCommandLineOption(name, entry.description));
    }
    QString &error = outcome.text;
    // An unknown option or a missing value makes parse fail, and the parser's own message becomes
    // the error.
    if (!parser.parse(arguments)) {
        error = parser.errorText();
    } else if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        outcome.kind = ParseOutcome::Kind::Help;
        outcome.text = parser.helpText();
        return outcome;
    } else if (!parser.positionalArguments().isEmpty()) {
        error = QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
    } else {
        OptionReader in(parser, error);
        SimOptions &o = outcome.options;
        // The readers run in this order and && stops at the first failure, whose message is
        // already in outcome.text through error.
        if (read_link(in, o) && read_source(in, o) && read_encoding(in, o) && read_track(in, o)
            && read_rate(in, o) && read_faults(in, o) && read_device_info(in, o))
            return outcome;
    }
    // Every path that does not return above is an error, with the reason already in outcome.text.
    outcome.kind = ParseOutcome::Kind::Error;
    return outcome;
}
