// The switch parser of the installation tools' command lines (Varuveriv, VyrCheck).
//
// A switch is an argument "-NAME" or "/NAME" (with "=value" for a switch that takes one). Since paths on
// this platform begin with '/', an argument whose name part holds a second '/' is a path, not a switch.
//
// A program describes its switches in a table of ZizaruSwitch records and hands its argument vector to
// ParseSwitches, which moves the switches ("/NAME", "-NAME", "/NAME=value") behind the plain arguments,
// marks each switch it knows as seen (with its value) and leaves in *argc the count of the leading plain
// arguments, the program's name included. QuerySwitch then answers for one switch of the table last
// parsed. The parser keeps that table's address: it must outlive the queries. One parse at a time.
#pragma once

constexpr int kSwitchString = 0x1;   // takes the text after '='
constexpr int kSwitchInteger = 0x2;  // takes the decimal number after '='
constexpr int kSwitchPlain = 0x8;    // a switch without value
constexpr int kSwitchSeen = 0x8000;  // set by ParseSwitches

struct ZizaruSwitch {
  int id;
  int flags;
  const char* name;     // compared without case
  int int_value;        // kSwitchInteger
  char* string_value;   // kSwitchString: points into the argument it came from
};

// QuerySwitch's answers.
constexpr int kSwitchNotParsed = 4;
constexpr int kSwitchUnknownId = 1;
constexpr int kSwitchWasSeen = 2;
constexpr int kSwitchNotSeen = 3;

extern "C" {

// 0 when every switch is known; 1 at the first unknown one (a bare "/" or "-" is unknown too), *argc then
// being that switch's position. `argv` is reordered in place.
int ParseSwitches(ZizaruSwitch* options, int count, int* argc, char** argv);
int QuerySwitch(int id);

}
