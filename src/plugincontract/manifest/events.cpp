#include "plugincontract/manifest/events.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/archive/member_json.h"
#include "plugincontract/archive/tree_file.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/rule_reading.h"
#include "plugincontract/manifest/steps.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"

namespace zar::plugincontract::manifest {

namespace event_rules {

using reading::TableAt;
using reading::TextOf;

bool isV1EventClass(std::string_view name) {
  return std::find(kV1EventClasses.begin(), kV1EventClasses.end(), name) != kV1EventClasses.end();
}

bool sessionInstance(const jsonschema::Document& manifest) {
  return TextOf(TableAt(&manifest, "runtime"), "instance") == "session";
}

bool contains(const std::vector<std::string_view>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The first entry whose id is exactly id, or null.
const jsonschema::Object* entryWithID(const std::vector<const jsonschema::Object*>& entries, std::string_view id) {
  for (const jsonschema::Object* entry : entries) {
    if (TextOf(entry, "id") == id) return entry;
  }
  return nullptr;
}

// interval_seconds as a whole number; a fraction is cut toward zero and anything that
// is not a number reads as 0, which the bounds then refuse.
int64_t intervalSeconds(const jsonschema::Object* entry) {
  const jsonschema::Document* value = reading::MemberOf(entry, "interval_seconds");
  if (!value) return 0;
  if (const int64_t* i = value->AsInt()) return *i;
  double d = 0;
  if (const double* f = value->AsFloat()) {
    d = *f;
  } else if (const jsonschema::NumberText* n = value->AsNumberText()) {
    d = std::strtod(n->text.c_str(), nullptr);
  } else {
    return 0;
  }
  if (std::isnan(d)) return 0;
  // Anything beyond the int64 range is out of bounds either way; clamping keeps the
  // conversion defined.
  d = std::trunc(d);
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return int64_t(d);
}

}  // namespace event_rules

Result<std::vector<std::string_view>> manifestGrantEventClasses(const jsonschema::Object* request) {
  auto classes = reading::NonEmptyTextsOf(reading::TableIn(request, "scope"), "event_classes");
  if (classes.empty()) {
    return manifestInvalid(
        "project.events.subscribe scope.event_classes must list at least one event class when event contributions "
        "are declared");
  }
  for (std::string_view name : classes) {
    if (!event_rules::isV1EventClass(name)) {
      return manifestInvalid(
          Sprintf("project.events.subscribe scope.event_classes entry %q is not a v1 event class", name));
    }
  }
  return classes;
}

Status validateEventContributions(const jsonschema::Document& manifest, const InventorySet& inventory) {
  using namespace event_rules;
  auto events = reading::ContributionEntries(manifest, "events");
  if (events.empty()) return {};
  const jsonschema::Object* subscribe = reading::RequestFor(manifest, "project.events.subscribe");
  if (!subscribe) {
    return manifestInvalid("project.events.subscribe capability must be requested when event contributions are declared");
  }
  auto granted = ZAR_TRY(manifestGrantEventClasses(subscribe));
  // Events are delivered to a call instance; a session instance would see events of
  // other sessions' state.
  if (sessionInstance(manifest)) {
    return manifestInvalid("runtime.instance must be call when event contributions are declared");
  }
  std::set<std::string, std::less<>> seen;
  for (const jsonschema::Object* event : events) {
    std::string_view id = TextOf(event, "id");
    if (id.empty()) continue;
    if (!seen.insert(asciiFold(id)).second) {
      return manifestInvalid(Sprintf("duplicate contribution id %q (event and %s)", id, "event"));
    }
    if (TextOf(event, "entrypoint").empty()) {
      return manifestInvalid(Sprintf("event contribution %q requires entrypoint", id));
    }
    auto classes = reading::NonEmptyTextsOf(event, "event_classes");
    if (classes.empty()) return manifestInvalid(Sprintf("event contribution %q requires event_classes", id));
    for (std::string_view name : classes) {
      if (!isV1EventClass(name)) {
        return manifestInvalid(Sprintf("event contribution %q declares unknown event class %q", id, name));
      }
      if (!contains(granted, name)) {
        return manifestInvalid(Sprintf(
            "event contribution %q event class %q is not covered by project.events.subscribe scope.event_classes", id,
            name));
      }
    }
    std::string_view filter = TextOf(event, "filter_schema");
    if (!filter.empty() && !inventory.contains(filter)) {
      return manifestInvalid(Sprintf("event contribution %q filter_schema %q is not an inventory member", id, filter));
    }
  }
  return {};
}

Status validatePackageTreeMemberJSONSchema(const std::string& dir, std::string_view member) {
  if (auto issue = CheckMemberPath(member)) return Fail(Error::Of(*issue));
  auto bytes = ReadTreeFile(dir, member);
  if (!bytes) {
    // An escape found while opening is the same refusal as one found in the name.
    if (const auto* issue = bytes.error().As<PackageIssue>(); issue && issue->Code == "plugin.path_invalid") {
      return Fail(bytes.error());
    }
    return Fail(Errorf("read member: %w", bytes.error()));
  }
  auto doc = jsonschema::ParseJSON(*bytes);
  if (!doc) return Fail(Errorf("parse JSON: %w", doc.error()));
  jsonschema::Compiler compiler;
  std::string address = std::string(kPackageSchemaScheme) + std::string(member);
  if (auto added = compiler.AddResource(address, std::move(*doc)); !added) {
    return Fail(Errorf("register schema: %w", added.error()));
  }
  if (auto compiled = compiler.Compile(address); !compiled) {
    return Fail(Errorf("compile schema: %w", compiled.error()));
  }
  return {};
}

Status validateEventFilterSchemas(const std::string& dir, const jsonschema::Document& manifest) {
  for (const jsonschema::Object* event : reading::ContributionEntries(manifest, "events")) {
    std::string_view filter = reading::TextOf(event, "filter_schema");
    if (filter.empty()) continue;
    auto checked = validatePackageTreeMemberJSONSchema(dir, filter);
    if (checked) continue;
    const auto* issue = checked.error().As<PackageIssue>();
    std::string why = issue ? issue->Message() : checked.error().Message();
    return manifestInvalid(Sprintf("event contribution %q filter_schema %q is not valid JSON Schema: %s",
                                   reading::TextOf(event, "id"), filter, why));
  }
  return {};
}

Result<std::vector<std::string_view>> manifestGrantServiceIDs(const jsonschema::Object* request) {
  auto ids = reading::NonEmptyTextsOf(reading::TableIn(request, "scope"), "service_ids");
  if (ids.empty()) {
    return manifestInvalid(
        "project.services.run scope.service_ids must list at least one service id when service contributions are "
        "declared");
  }
  return ids;
}

Status validateScheduledInterval(std::string_view id, const jsonschema::Object* entry) {
  int64_t seconds = event_rules::intervalSeconds(entry);
  if (seconds < kMinScheduledIntervalSeconds || seconds > kMaxScheduledIntervalSeconds) {
    return manifestInvalid(Sprintf("contributions.scheduled[] entry %q interval_seconds must be between %d and %d", id,
                                   kMinScheduledIntervalSeconds, kMaxScheduledIntervalSeconds));
  }
  return {};
}

Status validateServiceContributions(const jsonschema::Document& manifest) {
  using namespace event_rules;
  auto services = reading::ContributionEntries(manifest, "services");
  auto scheduled = reading::ContributionEntries(manifest, "scheduled");
  if (services.empty()) {
    if (scheduled.empty()) return {};
    return manifestInvalid("contributions.scheduled[] entries require a paired contributions.services[] entry");
  }
  if (services.size() > size_t(kMaxServicesPerPlugin)) {
    return manifestInvalid(
        Sprintf("contributions.services[] exceeds max_services_per_plugin (%d)", kMaxServicesPerPlugin));
  }
  const jsonschema::Object* run = reading::RequestFor(manifest, "project.services.run");
  if (!run) {
    return manifestInvalid("project.services.run capability must be requested when service contributions are declared");
  }
  auto granted = ZAR_TRY(manifestGrantServiceIDs(run));
  if (sessionInstance(manifest)) {
    return manifestInvalid("runtime.instance must be call when service contributions are declared");
  }

  std::set<std::string, std::less<>> seen_services;
  for (const jsonschema::Object* service : services) {
    std::string_view id = TextOf(service, "id");
    if (id.empty()) continue;
    if (!seen_services.insert(asciiFold(id)).second) {
      return manifestInvalid(Sprintf("duplicate contribution id %q (service and %s)", id, "service"));
    }
    if (TextOf(service, "startup_entrypoint").empty()) {
      return manifestInvalid(Sprintf("service contribution %q requires startup_entrypoint", id));
    }
    if (!contains(granted, id)) {
      return manifestInvalid(Sprintf("service contribution %q is not covered by project.services.run scope.service_ids", id));
    }
    std::string_view tick = TextOf(service, "tick_entrypoint");
    if (tick.empty()) continue;
    const jsonschema::Object* entry = entryWithID(scheduled, id);
    if (!entry) {
      return manifestInvalid(Sprintf(
          "service contribution %q declares tick_entrypoint but has no paired contributions.scheduled[] entry with "
          "the same id",
          id));
    }
    if (TextOf(entry, "entrypoint") != tick) {
      return manifestInvalid(Sprintf("service contribution %q tick_entrypoint must equal paired scheduled.entrypoint", id));
    }
    ZAR_CHECK(validateScheduledInterval(id, entry));
  }

  std::set<std::string, std::less<>> seen_scheduled;
  for (const jsonschema::Object* entry : scheduled) {
    std::string_view id = TextOf(entry, "id");
    if (id.empty()) continue;
    if (!seen_scheduled.insert(asciiFold(id)).second) {
      return manifestInvalid(Sprintf("duplicate contribution id %q (scheduled and %s)", id, "scheduled"));
    }
    const jsonschema::Object* service = entryWithID(services, id);
    if (!service) {
      return manifestInvalid(
          Sprintf("orphan contributions.scheduled[] entry %q has no matching contributions.services[] entry", id));
    }
    std::string_view tick = TextOf(service, "tick_entrypoint");
    if (tick.empty()) {
      return manifestInvalid(
          Sprintf("orphan contributions.scheduled[] entry %q: matching service does not declare tick_entrypoint", id));
    }
    if (TextOf(entry, "entrypoint") != tick) {
      return manifestInvalid(
          Sprintf("contributions.scheduled[] entry %q entrypoint must equal service.tick_entrypoint", id));
    }
    ZAR_CHECK(validateScheduledInterval(id, entry));
  }
  return {};
}

Status stepEvents(const Document& manifest, const InventorySet& inventory) {
  return validateEventContributions(manifest, inventory);
}
Status stepServices(const Document& manifest, const InventorySet&) { return validateServiceContributions(manifest); }

}  // namespace zar::plugincontract::manifest
