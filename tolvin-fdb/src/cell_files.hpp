#pragma once
// The embedded cell's folder and files are their owner's alone: they hold
// every inline mail body, password hashes, tokens and keys.
#include <string>

namespace tolvin::fdb {

// Before the engine opens the cell in dir: a missing folder is made 0700
// (its missing parents too) and the database and shared files 0600, whatever
// the umask; SQLite gives its side files the database file's mode. A cell
// that exists and that other users can read is left as it is, with one
// warning line naming its folder and mode.
void prepare_private_cell(const std::string& dir);

}  // namespace tolvin::fdb
