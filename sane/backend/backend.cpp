// The SANE entry points of the L350 backend.
//
// The driver library serves one scanner per process: InitializeDriver attaches
// this process to the scanner that the service (l350d) created, or creates it
// when this process is the creator (L350_CREATOR=1). The backend initialises
// the library once, when a frontend first needs the device, and terminates it
// in sane_exit; one handle can be open at a time.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <l350.h>
#include <sane/sane.h>

#include "config.h"
#include "log.h"
#include "scanner.h"

#ifndef L350_SANE_CONFIG_DIR
// The built-in configuration directory, handed to ConfigSearchPath along with SANE_CONFIG_DIR; a
// definition given at build time takes its place.
#define L350_SANE_CONFIG_DIR "/etc/sane.d"
#endif

// Gives the entry points C linkage and default visibility, so they can be found by name even where
// other symbols are hidden.
#define L350_SANE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace l350sane;

namespace
{

// The build number placed in the version code that sane_init reports.
constexpr SANE_Int kBuild = 67;

// All backend state. sane_init, sane_exit, sane_get_devices, sane_open and sane_close hold lock
// while they use it; the per-handle entry points only compare their handle with open through
// HandleScanner and do not take it.
struct Backend {
    std::mutex lock;
    bool bInitialised = false;
    bool bDriverOpen = false; // InitializeDriver succeeded and TerminateDriver is due
    // Reset to defaults and refilled by each sane_init, then handed to each Scanner that sane_open
    // creates.
    BackendConfig config;
    // The list handed to the frontend; valid until the next sane_get_devices or sane_exit.
    std::vector<DEVICE_LIST_ENTRY> entries;
    // These own the strings that the SANE_Device entries in devices point into, so they must stay
    // unchanged while the frontend holds the list.
    std::vector<std::string> names, vendors, models;
    // deviceList points into devices and ends with a null pointer; it is the array the frontend
    // receives and is rebuilt after devices, whose elements it points to.
    std::vector<SANE_Device> devices;
    std::vector<const SANE_Device*> deviceList;
    std::unique_ptr<Scanner> open; // the one open handle
};

Backend& TheBackend()
{
    // Built on first use and shared by every entry point.
    static Backend backend;
    return backend;
}

void LoadConfig(BackendConfig* pConfig)
{
    // The first directory holding a readable l350.conf is used; later directories are not read.
    for (const std::string& dir :
         ConfigSearchPath(std::getenv("SANE_CONFIG_DIR"), L350_SANE_CONFIG_DIR)) {
        const std::string path = dir + "/l350.conf";
        std::ifstream file(path);
        if (!file)
            continue;
        std::ostringstream text;
        text << file.rdbuf();
        std::vector<std::string> warnings;
        // Lines ParseConfig reports come back as warnings and are logged as skipped.
        ParseConfig(text.str(), pConfig, &warnings);
        for (const std::string& warning : warnings)
            Log(2, "%s: %s (skipped)", path.c_str(), warning.c_str());
        Log(3, "configuration read from %s", path.c_str());
        return;
    }
    Log(3, "no l350.conf found; defaults apply");
}

// A copy of a fixed-width text field of the device list, NUL-terminated.
std::string FieldText(const char* field, size_t size)
{
    // strnlen stops at size, so a field filled to its end without a NUL is still read only within
    // its bounds.
    return std::string(field, strnlen(field, size));
}

// The devices the library lists (the name table of created devices).
SANE_Status ListDevices(std::vector<DEVICE_LIST_ENTRY>* pEntries)
{
    pEntries->clear();
    LPDEVICE_LIST_ENTRY list = nullptr;
    DWORD count = 0;
    // The library's list is copied and then given back with DestroyDeviceList, so pEntries never
    // refers to library memory.
    if (!GetDeviceList(&list, &count)) {
        Log(1, "GetDeviceList failed");
        return SANE_STATUS_IO_ERROR;
    }
    // A null list leaves the result empty whatever count says.
    if (list != nullptr)
        pEntries->assign(list, list + count);
    DestroyDeviceList(list);
    return SANE_STATUS_GOOD;
}

// InitializeDriver once per process, then InitializeScanner.
SANE_Status OpenDriver(Backend& b)
{
    // bDriverOpen is set as soon as InitializeDriver succeeds, so when InitializeScanner then
    // fails the driver still counts as open: sane_exit terminates it, and a later call here
    // returns GOOD without calling InitializeScanner again.
    if (b.bDriverOpen)
        return SANE_STATUS_GOOD;
    if (!InitializeDriver())
        return LastLibraryStatus("InitializeDriver");
    b.bDriverOpen = true;
    if (!InitializeScanner())
        return LastLibraryStatus("InitializeScanner");
    return SANE_STATUS_GOOD;
}

// The index in entries of the device called name ("" is the first), or -1.
int FindDevice(const std::vector<DEVICE_LIST_ENTRY>& entries, const char* name)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        // An empty name matches the first entry, so sane_open with "" or null picks the first
        // listed device.
        if (name[0] == '\0' ||
            FieldText(entries[i].szDeviceString, sizeof entries[i].szDeviceString) == name)
            return static_cast<int>(i);
    }
    return -1;
}

Scanner* HandleScanner(SANE_Handle h)
{
    Backend& b = TheBackend();
    Scanner* scanner = b.open.get();
    // Any handle other than the pointer of the one open Scanner gives null, so after sane_close
    // the old handle is rejected.
    return scanner != nullptr && scanner == h ? scanner : nullptr;
}

template <typename F>
SANE_Status Guarded(const char* pszEntry, F&& body)
{
    // Keeps C++ exceptions from crossing the C entry points by turning them into SANE statuses.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        Log(1, "%s: out of memory", pszEntry);
        return SANE_STATUS_NO_MEM;
    } catch (...) {
        Log(1, "%s: unexpected failure", pszEntry);
        return SANE_STATUS_IO_ERROR;
    }
}

} // namespace

L350_SANE_EXPORT SANE_Status sane_init(SANE_Int* version_code, SANE_Auth_Callback)
{
    // The log level is loaded outside the guard and the lock, before anything is logged.
    LoadLogLevel();
    return Guarded("sane_init", [&] {
        Backend& b = TheBackend();
        std::lock_guard lock(b.lock);
        Log(3, "sane_init");
        // The version code is written only when the frontend passes a place for it.
        if (version_code != nullptr)
            *version_code = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, kBuild);
        // Each sane_init starts from the defaults, so settings of an earlier configuration file do
        // not carry over.
        b.config = BackendConfig{};
        LoadConfig(&b.config);
        // The merge has to happen here, before OpenDriver, which runs only later from
        // sane_get_devices or sane_open; setenv replaces any earlier value.
        if (!b.config.emulators.empty()) {
            // The library lists the emulators named in L350_EMULATOR.
            const char* current = std::getenv("L350_EMULATOR");
            const std::string merged =
                MergeEmulatorList(current != nullptr ? current : "", b.config.emulators);
            ::setenv("L350_EMULATOR", merged.c_str(), 1);
        }
        b.bInitialised = true;
        return SANE_STATUS_GOOD;
    });
}

L350_SANE_EXPORT void sane_exit(void)
{
    Backend& b = TheBackend();
    std::lock_guard lock(b.lock);
    Log(3, "sane_exit");
    // The open handle is closed before TerminateDriver, so no Scanner outlives the driver.
    if (b.open) {
        b.open->Close();
        b.open.reset();
    }
    if (b.bDriverOpen) {
        // The status of a failing TerminateDriver is discarded; the flag is cleared in any case,
        // so a later sane_init and sane_open initialise the library again.
        if (!TerminateDriver())
            LastLibraryStatus("TerminateDriver");
        b.bDriverOpen = false;
    }
    // Any device list handed out earlier is no longer valid after this.
    b.deviceList.clear();
    b.devices.clear();
    b.entries.clear();
    b.bInitialised = false;
}

L350_SANE_EXPORT SANE_Status sane_get_devices(const SANE_Device*** device_list, SANE_Bool)
{
    return Guarded("sane_get_devices", [&] {
        Backend& b = TheBackend();
        std::lock_guard lock(b.lock);
        Log(3, "sane_get_devices");
        if (device_list == nullptr)
            return SANE_STATUS_INVAL;
        std::vector<DEVICE_LIST_ENTRY> entries;
        SANE_Status status = ListDevices(&entries);
        if (status != SANE_STATUS_GOOD)
            return status;
        // This path is taken only while the driver is not open yet; once it is, an empty list is
        // reported as it stands.
        if (entries.empty() && !b.bDriverOpen) {
            // No device created yet: in the creating process initialising the
            // library creates it; elsewhere it fails and the list stays empty.
            if (OpenDriver(b) == SANE_STATUS_GOOD) {
                status = ListDevices(&entries);
                if (status != SANE_STATUS_GOOD)
                    return status;
            }
        }
        // The stored list is replaced only after every library call succeeded, so a failure
        // returns early and keeps the previous list and its pointers.
        b.entries = std::move(entries);
        b.names.clear();
        b.vendors.clear();
        b.models.clear();
        // names, vendors and models are all filled before devices takes their c_str pointers, and
        // none of them changes again until the next call.
        for (const DEVICE_LIST_ENTRY& entry : b.entries) {
            b.names.push_back(FieldText(entry.szDeviceString, sizeof entry.szDeviceString));
            b.vendors.push_back(FieldText(entry.VendorName, sizeof entry.VendorName));
            b.models.push_back(FieldText(entry.ModelName, sizeof entry.ModelName));
        }
        b.devices.clear();
        // Every entry is reported with the type flatbed scanner.
        for (size_t i = 0; i < b.entries.size(); ++i)
            b.devices.push_back(
                {b.names[i].c_str(), b.vendors[i].c_str(), b.models[i].c_str(), "flatbed scanner"});
        b.deviceList.clear();
        for (const SANE_Device& device : b.devices)
            b.deviceList.push_back(&device);
        // The closing null pointer ends the list the frontend walks.
        b.deviceList.push_back(nullptr);
        *device_list = b.deviceList.data();
        return SANE_STATUS_GOOD;
    });
}

L350_SANE_EXPORT SANE_Status sane_open(SANE_String_Const devicename, SANE_Handle* handle)
{
    return Guarded("sane_open", [&] {
        Backend& b = TheBackend();
        std::lock_guard lock(b.lock);
        Log(3, "sane_open(%s)", devicename != nullptr ? devicename : "(null)");
        // Without a place for the handle nothing is opened; otherwise the handle reads null on
        // every failure below.
        if (handle == nullptr)
            return SANE_STATUS_INVAL;
        *handle = nullptr;
        const char* name = devicename != nullptr ? devicename : "";
        // One handle per process: a second sane_open is refused until sane_close.
        if (b.open) {
            Log(1, "the scanner is open already in this process");
            return SANE_STATUS_DEVICE_BUSY;
        }
        std::vector<DEVICE_LIST_ENTRY> entries;
        SANE_Status status = ListDevices(&entries);
        if (status != SANE_STATUS_GOOD)
            return status;
        // Before the driver is opened the list may be empty, as when this process is to create the
        // device; the name is checked here only when something is listed.
        const bool bListed = !entries.empty();
        if (bListed && FindDevice(entries, name) < 0)
            return SANE_STATUS_INVAL;
        status = OpenDriver(b);
        if (status != SANE_STATUS_GOOD) {
            // A listed scanner that refuses to be opened is held by another
            // process's scan or calibration job (the library reports it as
            // not ready): try again later.
            if (bListed && !b.bDriverOpen)
                return SANE_STATUS_DEVICE_BUSY;
            // Nothing listed and nothing created: there is no such device.
            if (!bListed && !b.bDriverOpen)
                return SANE_STATUS_INVAL;
            // The driver opened but InitializeScanner failed: the library's own status is passed
            // on.
            return status;
        }
        // The list is read again because opening the driver may just have created the device.
        status = ListDevices(&entries);
        if (status != SANE_STATUS_GOOD)
            return status;
        // The library attaches to the first device it lists.
        const int index = FindDevice(entries, name);
        if (index < 0)
            return SANE_STATUS_INVAL;
        // A name matching a later entry is refused, since that is not the device the library
        // attached to.
        if (index > 0) {
            Log(1, "only the first listed scanner can be opened");
            return SANE_STATUS_INVAL;
        }
        std::unique_ptr<Scanner> scanner;
        // The handle is set only after Scanner::Create succeeds; on failure the driver stays open
        // for later calls and for sane_exit.
        status = Scanner::Create(b.config, &scanner);
        if (status != SANE_STATUS_GOOD)
            return status;
        b.open = std::move(scanner);
        *handle = b.open.get();
        return SANE_STATUS_GOOD;
    });
}

L350_SANE_EXPORT void sane_close(SANE_Handle handle)
{
    Backend& b = TheBackend();
    std::lock_guard lock(b.lock);
    Log(3, "sane_close");
    // A handle other than the open one is ignored, as this call cannot report an error.
    if (HandleScanner(handle) == nullptr)
        return;
    b.open->Close();
    b.open.reset();
}

// Neither locked nor guarded: the Scanner's descriptor for option, or null for a handle that is
// not open.
L350_SANE_EXPORT const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle handle,
                                                                          SANE_Int option)
{
    Scanner* scanner = HandleScanner(handle);
    return scanner != nullptr ? scanner->Descriptor(option) : nullptr;
}

L350_SANE_EXPORT SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option,
                                                 SANE_Action action, void* value, SANE_Int* info)
{
    return Guarded("sane_control_option", [&] {
        Scanner* scanner = HandleScanner(handle);
        if (scanner == nullptr)
            return SANE_STATUS_INVAL;
        return scanner->ControlOption(option, action, value, info);
    });
}

L350_SANE_EXPORT SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters* params)
{
    return Guarded("sane_get_parameters", [&] {
        Scanner* scanner = HandleScanner(handle);
        if (scanner == nullptr || params == nullptr)
            return SANE_STATUS_INVAL;
        return scanner->GetParameters(params);
    });
}

L350_SANE_EXPORT SANE_Status sane_start(SANE_Handle handle)
{
    return Guarded("sane_start", [&] {
        Log(3, "sane_start");
        Scanner* scanner = HandleScanner(handle);
        if (scanner == nullptr)
            return SANE_STATUS_INVAL;
        return scanner->Start();
    });
}

L350_SANE_EXPORT SANE_Status sane_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length,
                                       SANE_Int* length)
{
    return Guarded("sane_read", [&] {
        // length is zeroed before anything is checked, so a frontend that passed it sees 0 after
        // any failure, including a caught exception.
        if (length != nullptr)
            *length = 0;
        Scanner* scanner = HandleScanner(handle);
        if (scanner == nullptr || data == nullptr || length == nullptr || max_length < 0)
            return SANE_STATUS_INVAL;
        return scanner->Read(data, max_length, length);
    });
}

L350_SANE_EXPORT void sane_cancel(SANE_Handle handle)
{
    Scanner* scanner = HandleScanner(handle);
    if (scanner != nullptr)
        scanner->Cancel();
}

L350_SANE_EXPORT SANE_Status sane_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking)
{
    if (HandleScanner(handle) == nullptr)
        return SANE_STATUS_INVAL;
    // Only blocking I/O is offered: a request for non-blocking gives UNSUPPORTED, one for blocking
    // succeeds.
    return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

L350_SANE_EXPORT SANE_Status sane_get_select_fd(SANE_Handle handle, SANE_Int* fd)
{
    if (HandleScanner(handle) == nullptr || fd == nullptr)
        return SANE_STATUS_INVAL;
    // There is no descriptor to select on, so any valid handle with a place for fd gets
    // UNSUPPORTED.
    return SANE_STATUS_UNSUPPORTED;
}

L350_SANE_EXPORT SANE_String_Const sane_strstatus(SANE_Status status)
{
    // Values not listed here, including ones outside the enumeration, fall through to the generic
    // text.
    switch (status) {
    case SANE_STATUS_GOOD:
        return "Success";
    case SANE_STATUS_UNSUPPORTED:
        return "Operation not supported";
    case SANE_STATUS_CANCELLED:
        return "Operation was cancelled";
    case SANE_STATUS_DEVICE_BUSY:
        return "Device busy";
    case SANE_STATUS_INVAL:
        return "Invalid argument";
    case SANE_STATUS_EOF:
        return "End of file reached";
    case SANE_STATUS_JAMMED:
        return "Document feeder jammed";
    case SANE_STATUS_NO_DOCS:
        return "Document feeder out of documents";
    case SANE_STATUS_COVER_OPEN:
        return "Scanner cover is open";
    case SANE_STATUS_IO_ERROR:
        return "Error during device I/O";
    case SANE_STATUS_NO_MEM:
        return "Out of memory";
    case SANE_STATUS_ACCESS_DENIED:
        return "Access to resource has been denied";
    }
    return "Unknown SANE status code";
}

// The names the SANE loader (dll backend) looks up: sane_<backend>_<function>.
#define L350_SANE_ALIAS(ret, name, args)                                                           \
    L350_SANE_EXPORT ret sane_l350_##name args __attribute__((alias("sane_" #name)))

// Each line defines sane_l350_<name> as an alias of sane_<name>, the same function under a second
// name, so the backend answers under both.
L350_SANE_ALIAS(SANE_Status, init, (SANE_Int*, SANE_Auth_Callback));
L350_SANE_ALIAS(void, exit, (void));
L350_SANE_ALIAS(SANE_Status, get_devices, (const SANE_Device***, SANE_Bool));
L350_SANE_ALIAS(SANE_Status, open, (SANE_String_Const, SANE_Handle*));
L350_SANE_ALIAS(void, close, (SANE_Handle));
L350_SANE_ALIAS(const SANE_Option_Descriptor*, get_option_descriptor, (SANE_Handle, SANE_Int));
L350_SANE_ALIAS(SANE_Status, control_option,
                (SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*));
L350_SANE_ALIAS(SANE_Status, get_parameters, (SANE_Handle, SANE_Parameters*));
L350_SANE_ALIAS(SANE_Status, start, (SANE_Handle));
L350_SANE_ALIAS(SANE_Status, read, (SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*));
L350_SANE_ALIAS(void, cancel, (SANE_Handle));
L350_SANE_ALIAS(SANE_Status, set_io_mode, (SANE_Handle, SANE_Bool));
L350_SANE_ALIAS(SANE_Status, get_select_fd, (SANE_Handle, SANE_Int*));
L350_SANE_ALIAS(SANE_String_Const, strstatus, (SANE_Status));
