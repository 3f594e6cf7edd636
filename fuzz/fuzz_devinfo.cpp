// The device information parser on one datagram of any size and content.

#include "DeviceInfoReceiver.h"
#include "fuzzsupport.h"

struct DeviceInfoReceiverProbe {
    DeviceInfoReceiver &rx;
    bool parse(const QByteArray &d, DeviceInfo &out) { return rx.parse_packet(d, out); }
};

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzsupport::init_app(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static DeviceInfoReceiver rx(nullptr, 0);
    DeviceInfoReceiverProbe probe{rx};
    // A deep copy of exactly the input's bytes, so that any read past its end is caught.
    const QByteArray datagram(reinterpret_cast<const char *>(data), qsizetype(size));
    DeviceInfo info;
    const bool accepted = probe.parse(datagram, info);
    if (accepted && (size < 132 || data[0] != 0xAA || data[1] != 0x56))
        __builtin_trap();
    if (accepted && (info.devicePath.size() > 32 || info.deviceName.size() > 64 || info.pixelFormat.size() > 4))
        __builtin_trap();
    return 0;
}
