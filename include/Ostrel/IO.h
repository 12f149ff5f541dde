#pragma once

// The whole public API of libOstrel.io.

#include <Ostrel/Basalt.h>
#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/IPCTools.h>
#include <Ostrel/Interfaces.h>
#include <Ostrel/MessageFraming.h>
#include <Ostrel/RefCounted.h>
#include <Ostrel/Types.h>

// Random-access endpoints
#include <Ostrel/DataInputFF.h>
#include <Ostrel/DataInputFile.h>
#include <Ostrel/DataInputString.h>
#include <Ostrel/DataOutputFF.h>
#include <Ostrel/DataOutputFile.h>
#include <Ostrel/DataOutputString.h>

// Pipe endpoints and their transfer protocols
#include <Ostrel/DataInputOutputPipe.h>
#include <Ostrel/DataInputPipe.h>
#include <Ostrel/DataOutputPipe.h>
#include <Ostrel/DataStdInput.h>
#include <Ostrel/DataStdOutput.h>
#include <Ostrel/Protocols/ByteDataInputDefaultProtocol.h>
#include <Ostrel/Protocols/ByteDataInputRawProtocol.h>
#include <Ostrel/Protocols/ByteDataOutputDefaultProtocol.h>
#include <Ostrel/Protocols/ByteDataOutputRawProtocol.h>

// Socket streams and their listener
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/DataInputOutputTls.h>
#include <Ostrel/SocketAddress.h>
#include <Ostrel/SocketListener.h>
#include <Ostrel/SocketOptions.h>
#include <Ostrel/TlsOptions.h>

// Frames through shared memory
#include <Ostrel/FrameLink.h>

// Volume, disc and file-creation-date queries
#include <Ostrel/DeviceUtilsMac.h>
#include <Ostrel/FileCreationDate.h>
