#ifndef VARELON_SIM_SIMOPTIONS_H
#define VARELON_SIM_SIMOPTIONS_H

#include "FaultInjector.h"
#include "FrameEncoder.h"
#include "GeoTrack.h"
#include "protocol.h"

#include <QHostAddress>
#include <QSize>
#include <QString>
#include <QStringList>

enum class SourceKind { Pattern, Images, Replay };
enum class Pacing { Burst, Spread };

struct SimOptions {
    QHostAddress host{QHostAddress::LocalHost};
    quint16 port = VIDEO_PORT;
    quint16 source_port = 0; // 0: whichever port the system gives
    int chunk_size = MAX_PAYLOAD_SIZE;
    SourceKind source = SourceKind::Pattern;
    QString source_path; // the image folder or the session folder
    Encoding encoding = Encoding::Jpeg;
    int quality = 80;
    QSize size{640, 480};
    GeoPoint centre{39.904211, 116.407395, 120.0};
    double radius_m = 200.0;
    double speed_mps = 10.0;
    double fps = 30.0;
    quint32 frames = 0;      // 0: no limit
    double duration_s = 0.0; // 0: no limit
    Pacing pacing = Pacing::Burst;
    FaultRates faults;
    quint32 seed = 1;
    quint16 device_info_port = DEVICE_INFO_PORT;
    double device_info_interval_s = 1.0; // 0: answer requests only
    bool progress = false;
};

struct ParseOutcome {
    enum class Kind { Run, Help, Error };
    Kind kind = Kind::Run;
    QString text; // the help text, or the error message
    SimOptions options;
};

// Reads the command line (program name first). Host names are looked up here, so that an
// unknown host is reported like any other bad option.
ParseOutcome parse_options(const QStringList &arguments);

#endif // VARELON_SIM_SIMOPTIONS_H
