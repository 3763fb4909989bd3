// The outputs of a run that writes an archive (a build, an update): each is written under a
// temporary name beside the file it replaces, and all take their final names once the run is whole,
// or none does. The folders they are written in are locked against a second such run meanwhile.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/report_sink.h"
#include "platform/platform.h"

// One output: the file it replaces once complete (the final name, absolute and with its links
// followed) and the temporary file beside it that it is written to until then, both absolute, so
// that they hold after the change of folder.
struct ArchiveOutput {
  std::string shown;  // the name the user gave, as the run's lines show it
  std::string final_name;
  std::string temporary;
  bool direct = false;  // a device or FIFO, written as it is: there is no file to keep whole
  FILE* stream = nullptr;
};

// The outputs of one run: the data output (ZPK or DAT) first, then a pair's index output.
struct ArchiveOutputs {
  ArchiveOutput outputs[2];
  int count = 0;
};

// Adds the output named shown, creating nothing: a folder there ends the run with the error of a
// file that cannot be created, a file that the user may not write with the error that opening it
// for writing would give, and one that cannot be replaced with its reason.
void locate_output(ArchiveOutputs& outputs, const char* shown);

// Refuses a pair whose two outputs are one file, then takes the lock of every folder written in, in
// one order whatever the names; a run that has to wait says so once, through the sink. Nothing is
// created before.
void lock_outputs(const ArchiveOutputs& outputs, const ReportSink& sink);

// Creates every output's temporary file exclusively beside the file it replaces and registers it,
// so that every failed end and an interrupt remove it.
void create_outputs(ArchiveOutputs& outputs);

// The files a walk must leave out so that no output becomes a member of itself: the temporary
// files and the files at the final names.
std::vector<FileIdentity> output_identities(const ArchiveOutputs& outputs);

// Makes the outputs durable and closes them (the last first), reports the count line of the run and
// checks standard output; only then renames each over its final name, the first first, all or none.
void commit_archive_outputs(ArchiveOutputs& outputs, const ReportSink& sink, int count);
// Closes and removes the temporary outputs, leaving every file at a final name as it is, then
// reports the count line and checks standard output: a run that found nothing to change.
void drop_archive_outputs(ArchiveOutputs& outputs, const ReportSink& sink, int count);
