// SPDX-License-Identifier: Apache-2.0
// The hold on a serial device while a run has it open, and the words for a
// device that cannot be opened.
//
// A program holds its port with an advisory lock on an open descriptor
// (flock): no second program of ours (nor a second run of this one) takes
// the port meanwhile, and the lock ends with the process, however it ends.
// The kernel's exclusive mode (TIOCEXCL, which QSerialPort sets) is left
// off: it belongs to the terminal, not to a process, so a program killed
// while another keeps the port open (socat, a serial server) leaves it set,
// and every later open by a user without privilege fails until that other
// program ends.
#ifndef BRANNOC_HOST_LINE_PORT_HOLD_H
#define BRANNOC_HOST_LINE_PORT_HOLD_H

#include <QtCore/QString>

namespace host {

// The device a port name opens, as QSerialPort takes it: a name without a
// folder is one of /dev.
QString deviceLocation(const QString &portName);

// Opens the device for the hold and takes the lock. Returns the descriptor,
// or -1 with *error one line: "cannot open the port NAME: REASON; ADVICE".
int holdPort(const QString &portName, QString *error);

// Clears the kernel's exclusive mode of the open terminal fd.
void leaveExclusiveMode(int fd);

// "cannot open the port NAME: in use by another program (pid N, PROGRAM)",
// the pid and its program where they can be found: the holder of the lock,
// or another process that has the device open.
QString inUseMessage(const QString &portName);

}  // namespace host

#endif  // BRANNOC_HOST_LINE_PORT_HOLD_H
