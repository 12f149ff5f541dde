#pragma once

#include <cstdint>
#include <string>

namespace ostrelio {

// Each command returns the process's exit code (0 success, 1 failure) and
// throws Failure, or lets a library exception pass, for a one-line error.

int RunDemo(unsigned rounds, const std::string& logDir, bool verbose);
int RunEcho(const std::string& inFifo, const std::string& outFifo);
int RunSend(const std::string& file, const std::string& fifo, std::uint64_t chunk);
int RunRecv(const std::string& fifo, const std::string& outFile, std::uint64_t maxMessage);
int RunFrames(const std::string& file, bool json);
int RunTempName();
int RunPipeName();
int RunVolume(const std::string& path, bool json);
int RunCreated(const std::string& path);

}  // namespace ostrelio
