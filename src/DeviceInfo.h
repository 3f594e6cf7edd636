#ifndef VARELON_DEVICEINFO_H
#define VARELON_DEVICEINFO_H

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <cstdint>

// The camera's description, decoded from one device information answer.
struct DeviceInfo {
    uint16_t width = 0;
    uint16_t height = 0;
    float framerate = 0.0f;
    QString pixelFormat;
    QString devicePath;
    QString deviceName;
    float currentFps = 0.0f;
    uint32_t totalFrames = 0;
    QDateTime timestamp;
};

Q_DECLARE_METATYPE(DeviceInfo)

#endif // VARELON_DEVICEINFO_H
