#pragma once
// The job's folder records against the folders the source lists now.
#include <map>
#include <string>
#include <vector>

#include "tolvin/migrate/engine.hpp"
#include "tolvin/migrate/resume.hpp"

namespace tolvin::migrate::detail {

// The folder records of the run's job, by folder hash.
struct JobFolders {
  struct Entry {
    resume::FolderRecord record;
    std::string token;
    std::string dest;  // the mailbox its mail went to
  };
  std::map<std::string, Entry> by_hash;
};

JobFolders read_job_folders(const Migrator& m, const Coords& where);

// Before a folder is copied or verified: a planned folder whose record pins
// its mail to a mailbox goes there; a planned folder new to the job whose
// UIDVALIDITY and messages are those of a folder of the job gone from the
// source is that folder renamed (a folder_renamed_at_source notice; its mail
// stays where it is, and with `write` the gone folder's marks and record
// become the new one's); a gone folder whose copies the cell still holds is
// a folder_gone_from_source notice with their count. Returns the records,
// as they stand afterwards.
JobFolders resolve_folders(const Migrator& m, const AccountJob& job, ImapSource& source, const Coords& where,
                           const std::vector<ListItem>& list, MappingPlan& plan, bool write,
                           std::vector<Finding>& findings);

// After a folder's copy: the folder's record, when it has none and its
// copy left a mark.
void record_folder(const Migrator& m, const Coords& where, const FolderMapping& folder, JobFolders& folders);

}  // namespace tolvin::migrate::detail
