#pragma once
// The console of a process: whether it has a standard output, attaching to
// the console it was started from, and the output code page.
//
// Here a console is a terminal. A process started without a standard output
// (descriptor 1 closed) attaches to its parent's console by opening the
// controlling terminal (/dev/tty), which it shares with the parent that
// started it from a terminal; a process without a controlling terminal (a
// service, a desktop launch) has no console to attach to.
namespace qvplat {

// True when standard output is an open descriptor (a terminal, file or pipe).
bool std_output_present();

// Attaches to the parent's console: on success standard output and then
// standard error are reopened on it. False when there is no console; nothing
// changes then.
bool attach_parent_console();

// Points every closed standard descriptor (input, output, error) at the null
// device. A process without a console then writes its lines nowhere, as it
// should, instead of into the next file it opens, which would otherwise take
// the free descriptor number and receive everything printed.
void park_closed_standard_streams();

// Makes the console take UTF-8 output. Terminals here take the bytes as
// written and all output is UTF-8 already, so there is nothing to switch.
void set_console_output_utf8();

}  // namespace qvplat
