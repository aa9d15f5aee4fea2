// One client session with the emulator's socket server, for the fuzz targets
// of its two wire protocols: one scanner for the whole run, served on
// sockets in the process's temporary folder, and per session one connection that sends the given
// bytes and ends its sending side, and everything the server answers until it closes.
#pragma once

#include <string>

namespace fuzz
{

enum class Channel { kDevice, kControl };

// The server's replies to `request` sent on the channel's socket. Stops the
// run when the server cannot be started or does not close the connection
// within a generous limit (a hang).
std::string ServeSession(Channel channel, const std::string& request);

} // namespace fuzz
