// The emulator backend: device paths "emu:<socket path>" reach a scanner
// emulator (l350-emud) over its Unix socket. The sockets listed in the
// environment variable L350_EMULATOR (colon-separated) are listed as attached
// still-image devices with the ids the emulator reports.
#pragma once

#include "asic/usb_transport.h"

#include <memory>
#include <vector>

struct UsbDeviceListing;

std::unique_ptr<UsbTransport> OpenEmulatorTransport(const char* pszPath, UsbResult* pResult);
UsbResult ListEmulatorDevices(std::vector<UsbDeviceListing>* pDevices);
