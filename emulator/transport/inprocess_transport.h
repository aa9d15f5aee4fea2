// The in-process way into the emulator: the driver's USB transport interface
// on top of a Scanner in the same process, for tests.
//
//   auto scanner = std::shared_ptr<l350emu::Scanner>(l350emu::Scanner::Create(options, &error));
//   l350emu::InProcessDevice device("test", scanner);   // path "emu-local:test", listed
//   DEVICE_ENTRY entry{}; strcpy(entry.pszDeviceName, device.Path().c_str());
//   usbio.OpenDevice(&entry);                           // or GetImageDeviceNames finds it
//
// The device is reachable while the InProcessDevice object lives.
#pragma once

#include "asic/usb_transport.h"
#include "l350emu/scanner.h"

#include <memory>
#include <string>

namespace l350emu
{

// A UsbTransport that talks to scanner directly.
std::unique_ptr<UsbTransport> MakeInProcessTransport(std::shared_ptr<Scanner> scanner);

class InProcessDevice
{
public:
    InProcessDevice(const std::string& name, std::shared_ptr<Scanner> scanner);
    ~InProcessDevice();
    InProcessDevice(const InProcessDevice&) = delete;
    InProcessDevice& operator=(const InProcessDevice&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace l350emu
