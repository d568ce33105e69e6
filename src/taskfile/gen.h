#pragma once
// Task file generation: the project list or the user map from a GitLab source, or a template
// of example rows for the other source platforms. Reports on the console only.

#include <array>
#include <optional>
#include <string>

#include "base/fatal.h"
#include "base/stop.h"
#include "conf/config.h"
#include "source/source.h"
#include "taskfile/csv.h"

namespace pelmar::gen {

// Public shared code hosts; a source there only lists the projects its user is a member of.
extern const std::array<std::string, 5> PublicCodeHosting;

extern const csv::Rows TasksCommonHostingTemplateData;  // four example rows, one per public host
extern const csv::Rows TasksLocalTemplateData;          // one example row for a local directory

// Writes the "project" list or the "user" map for the configured source platform to taskFileName,
// then shows it. The fatal condition of a source address that cannot be parsed (nothing written).
std::optional<base::Fatal> GenerateTasks(const conf::ImportSettings& config, const base::StopToken& stop,
                                         const std::string& taskFileName,
                                         const std::string& taskType);

// Writes the template rows ("local" or any other platform) to taskFileName, then shows them.
void GenerateTasksTemplate(const std::string& taskFileName, const std::string& platform, const std::string& orgID);

// Whether the host part (with port) of the URL `host` is one of PublicCodeHosting.
bool IsPublicCodeHosting(const std::string& host);

// GitLab's visibility word (or code) as the project-list code: "20", "10" or "0".
std::string translateVisibility2code(const std::string& visibility);

// The generation steps, with the client and the file replaceable. `asMember`: the configured
// source.asMember; a public host is listed as a member whatever it says.
void GenerateProjectTasks(source::API& client, csv::Operator& file, const std::string& taskFileName,
                          const std::string& orgID, const std::string& baseURL, bool asMember);
void GenerateUserTasks(source::API& client, csv::Operator& file, const std::string& taskFileName,
                       bool asMember = false);

}  // namespace pelmar::gen
