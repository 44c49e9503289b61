// The audit log: what operators and owners did to the hub, one row per event.
#include <map>
#include <string>

#include "base/json.h"
#include "base/sqlite.h"
#include "base/unicode.h"
#include "hub/store.h"
#include "hub/write_lease.h"

namespace zar::hub {

namespace sql = base::sqlite;

Status Store::insertAuditTx(sql::Conn& conn, std::string_view event_type,
                            const std::map<std::string, std::string>& details) {
  std::string type(base::TrimUnicodeSpace(event_type));
  if (type.empty()) return Fail("hub: audit event type is required");
  std::map<std::string, std::string> kept;
  for (const auto& [key, value] : details) {
    std::string k(base::TrimUnicodeSpace(key));
    if (!k.empty()) kept[std::move(k)] = value;
  }
  std::string details_json = kept.empty() ? std::string("{}") : ZAR_TRY(json::Encode(kept));
  return conn.Run("INSERT INTO audit_events(event_type, created_at, details_json) VALUES(?, ?, ?)", type, now(),
                  details_json);
}

Status Store::RecordAudit(std::string_view event_type, const std::map<std::string, std::string>& details) {
  // No context: an event about work already committed is written even when the
  // request that did the work has gone.
  auto conn = ZAR_TRY(writeLease());
  return insertAuditTx(*conn, event_type, details);
}

Result<std::vector<AuditEvent>> Store::ListAuditEvents(int limit) {
  if (limit <= 0) limit = 100;
  auto conn = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(
      conn->Prepare("SELECT id, event_type, created_at, details_json FROM audit_events ORDER BY id DESC LIMIT ?"));
  ZAR_CHECK(st.Bind(1, limit));
  std::vector<AuditEvent> out;
  while (ZAR_TRY(st.Step())) {
    AuditEvent ev;
    ev.ID = st.Int64(0);
    ev.Type = st.Text(1);
    ev.CreatedAt = st.Int64(2);
    // A details text an operator damaged by hand still lists, without its details.
    if (std::string_view text = st.TextView(3); !text.empty()) {
      if (!json::Decode(text, ev.Details)) ev.Details.clear();
    }
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace zar::hub
