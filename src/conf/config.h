#pragma once
// The configuration record and the command-options record. app/ loads the one and parses the
// other, and hands down what a command needs as values (for an import, run::Settings); nothing
// below app/ reads them.

#include <string>
#include <vector>

namespace pelmar::conf {

// The settings of one side (source or target).
struct Remote {
  std::string Platform;
  std::string APIEndpoint;
  std::string AccessToken;
  std::string Host;
  std::string Username;
  std::string Password;
  std::string AccessKey;
  std::string SecretKey;
  std::string OrgID;
  std::string LocalSSHKeyPath;
  bool AsMember = false;
  // Read for the target only: limits of every management API call, in seconds.
  int ConnectTimeout = 15;  // to open a connection
  int StallTimeout = 60;    // no byte moving for this long ends the call
};

struct ImportSettings {
  Remote Source;
  Remote Target;
  std::string ProjectListPath;
  std::string UserMapPath;
  std::string WorkDir;
  bool KeepMirrors = false;  // import.keepMirrors: keep each row's bare copy for later syncs
  bool InheritedMembers = false;  // members through groups go over too (as --inherited-members)
  // import.refs.exclude: patterns of refs that are not copied, verified or synced (refs/heads/x/**).
  std::vector<std::string> RefsExclude;
};

struct ConfigConf {
  ImportSettings Import;

  const std::string& GetProjectListPath() const { return Import.ProjectListPath; }
  const std::string& GetUserMapPath() const { return Import.UserMapPath; }
  const std::string& GetWorkDir() const { return Import.WorkDir; }
  bool GetKeepMirrors() const { return Import.KeepMirrors; }
  bool GetInheritedMembers() const { return Import.InheritedMembers; }
  const std::string& GetSourcePlatform() const { return Import.Source.Platform; }
  const std::string& GetSourceApiEndpoint() const { return Import.Source.APIEndpoint; }
  const std::string& GetSourceAccessToken() const { return Import.Source.AccessToken; }
  const std::string& GetSourceHost() const { return Import.Source.Host; }
  const std::string& GetSourceUsername() const { return Import.Source.Username; }
  const std::string& GetSourcePassword() const { return Import.Source.Password; }
  const std::string& GetSourceAccessKey() const { return Import.Source.AccessKey; }
  const std::string& GetSourceSecretKey() const { return Import.Source.SecretKey; }
  bool GetSourceAsMember() const { return Import.Source.AsMember; }
  const std::string& GetSourceLocalSSHKeyPath() const { return Import.Source.LocalSSHKeyPath; }
  const std::string& GetTargetPlatform() const { return Import.Target.Platform; }
  const std::string& GetTargetApiEndpoint() const { return Import.Target.APIEndpoint; }
  const std::string& GetTargetAccessToken() const { return Import.Target.AccessToken; }
  const std::string& GetTargetHost() const { return Import.Target.Host; }
  const std::string& GetTargetUsername() const { return Import.Target.Username; }
  const std::string& GetTargetPassword() const { return Import.Target.Password; }
  const std::string& GetTargetAccessKey() const { return Import.Target.AccessKey; }
  const std::string& GetTargetSecretKey() const { return Import.Target.SecretKey; }
  const std::string& GetTargetOrgID() const { return Import.Target.OrgID; }
  const std::string& GetTargetLocalSSHKeyPath() const { return Import.Target.LocalSSHKeyPath; }
  int GetTargetConnectTimeout() const { return Import.Target.ConnectTimeout; }
  int GetTargetStallTimeout() const { return Import.Target.StallTimeout; }
};

// A new, empty configuration record.
ConfigConf NewConfig();

// The command-options record, filled by flag parsing only.
struct CMDConf {
  struct StatusOptions {
    std::string Check;
  } Status;
  struct ImportOptions {
    std::string ListType;
    std::string GenType;
    bool RunType = false;
    std::string Shard;  // "K/N": run only this machine's share of the project list
    bool DryRun = false;     // --dry-run: read-only checks of every row instead of a run
    std::string ReportPath;  // --report: per-task report file (.csv or .json)
    bool Resume = false;     // --resume: skip the rows that the journal records as succeeded
    std::string Journal;     // --journal: the journal file; empty: the default under workDir
    std::string Jobs;        // --jobs as given: tasks at once (checked when the command line is read)
    bool NoProgress = false; // --no-progress: no status block on standard error
    bool Sync = false;           // --sync: top up the rows this tool copied before
    bool KeepMirrors = false;    // --keep-mirrors: keep each row's bare copy for later syncs
    bool FreezeSource = false;   // --freeze-source: archive GitLab sources around the final sync
    bool UnfreezeSource = false; // --unfreeze-source: lift what --freeze-source left archived
    std::string Order;       // --order: "list" (default) or "size" (largest repositories first)
    std::string Sizes;       // --sizes: an earlier dry run's report whose sizes --order size uses
    bool InheritedMembers = false;  // --inherited-members: carry members through groups too
  } Import;
  struct BackupOptions {
    std::string Mod;
    std::string FileFormat;
    std::string From;
    std::string To;
    bool Recursive = false;
  } Backup;

  const std::string& GetStatusCheck() const { return Status.Check; }
  const std::string& GetImportListType() const { return Import.ListType; }
  const std::string& GetImportGenType() const { return Import.GenType; }
  bool GetImportRunType() const { return Import.RunType; }
  const std::string& GetImportShard() const { return Import.Shard; }
  bool GetImportDryRun() const { return Import.DryRun; }
  const std::string& GetImportReportPath() const { return Import.ReportPath; }
  const std::string& GetBackupMod() const { return Backup.Mod; }
  const std::string& GetBackupType() const { return Backup.FileFormat; }
  const std::string& GetBackupFilePath() const { return Backup.From; }
  const std::string& GetBackupRecoverTo() const { return Backup.To; }
};

extern CMDConf Command;       // filled once by flag parsing (app/ binds the flags to it)
extern std::string CfgFile;   // the --config value, empty when absent

}  // namespace pelmar::conf
