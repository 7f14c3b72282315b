#pragma once
// The Streaming PC's media side as a test peer: an SRT listener (through
// libavformat) that demuxes the MPEG-TS it receives and reports what arrived.
namespace qvpeer {

// quorvane-peer --media PORT [--bind ADDR] [--passphrase-from-pairing]
//                            [--latency-ms N] [--tones HZ,HZ,...] [--soundcheck DIR]
// --soundcheck: the sound check's capture side, in DIR (peer/soundcheck_files.h).
// The passphrase is derived from the first pairing secret in
// QUORVANE_PEER_SECRETS (never from the command line).
//
// Lines on standard output (each flushed):
//   listening <port>
//   connected <n>
//   service "<service_name>" provider "<service_provider>"
//   stream <index> pid 0x<pid> codec <name> size <w>x<h>          (video)
//   stream <index> pid 0x<pid> codec <name> rate <hz> channels <c> (sound)
//   ended <n> <reason>
//   cue <n> pid 0x<pid> number <cue> pts <pts>     (each sync-cue marker found)
//   tables <n> packets <p> pat <a> pmt <b> sdt <c> first-pat <i> first-pmt <i> first-sdt <i>
//                                  (programme tables of the connection; first-*: TS packet index, -1 none)
//   summary <n> pid 0x<pid> frames <f> keys <k> counters <read> first <c> last <c> increasing <0|1>
//   bright <n> pid 0x<pid> frames <b> rises <r>
//     (after each video summary: pictures that are near-white as a whole, and
//      how often the picture turned so from darker)
//   summary <n> pid 0x<pid> frames <f> level <dBFS> tone <hz>
//   tones <n> pid 0x<pid> title "<title>" <hz>:<dBFS> ... dropouts <k> longest <samples>
//     (after each sound summary; the tones default to 440,660,880,1100)
//   freq <n> pid 0x<pid> <hz>      (a single tone's frequency, 4 decimals; 0 when none)
//   tones-part <n> pid 0x<pid> part <k> <hz>:<dBFS> ... dropouts <k> freq <hz>
//                                  (after "mark" lines: part k is the sound after the k-th mark)
//   saved <path>                   (after "png <path>")
// Standard input takes "drop" (close the current connection and listen
// again), "png <path>" (save the next decoded picture as PNG), "mark" (start
// a new part of each sound stream's measurements) and "quit";
// its end also quits.
int media_main(int argc, char** argv);

}  // namespace qvpeer
