// The driver object on an in-process emulated scanner, for the fuzz targets
// that drive the driver core with records a caller passes. The driver's
// clock runs fast and the emulator as fast as it can, so no input waits in
// real time.
#pragma once

#include "api/global_information.h"
#include "core/ovapi_driver.h"
#include "inprocess_transport.h"
#include "l350emu/scanner.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fuzz
{

class DriverRig
{
public:
    DriverRig() = default;
    ~DriverRig() { Close(); }
    DriverRig(const DriverRig&) = delete;
    DriverRig& operator=(const DriverRig&) = delete;

    // A fresh scanner whose non-volatile memory holds pNvram (blank when
    // null), and the driver opened on it as the creating process. False when
    // the driver does not come up (the reason in *pError).
    bool Open(const std::vector<uint8_t>* pNvram, std::string* pError);
    // The same on a scanner the caller keeps (its state as it is).
    bool OpenOn(std::shared_ptr<l350emu::Scanner> scanner, std::string* pError);
    // Ends an open page and job and tears the driver down.
    void Close();

    OVAPI_Driver& Driver() { return *m_driver; }
    l350emu::Scanner& Scanner() { return *m_scanner; }

private:
    std::shared_ptr<l350emu::Scanner> m_scanner;
    std::unique_ptr<l350emu::InProcessDevice> m_device;
    GLOBAL_INFORMATION m_global{};
    std::unique_ptr<OVAPI_Driver> m_driver;
    bool m_bOpen = false;
};

// The non-volatile memory of a scanner after the driver's own calibration
// job, made once per process.
const std::vector<uint8_t>& CalibratedNvram();

} // namespace fuzz
