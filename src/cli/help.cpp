#include "cli/help.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ostream>

#include "cli/dispatch.h"

namespace zar::cli {

namespace {

struct Summary {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<Summary, 44> kSummaries = {{
    {"init", "Create .zevarizov in the current directory"},
    {"info", "Show project root, config, last scan, and workers"},
    {"config", "Show or set project settings (name, keys)"},
    {"cache", "Flush derived caches (stats, inspect)"},
    {"volume", "List, add, set, check, scan, remove, or rename member volumes"},
    {"scan", "Walk the home volume and update the file index"},
    {"stats", "Print project statistics"},
    {"activity", "Show files added, changed, or deleted recently"},
    {"files", "List indexed files"},
    {"media", "Summarize images, videos, audio, and PDFs"},
    {"search", "Find files by path or indexed text"},
    {"catalog", "Build and search derived provider catalogs"},
    {"llms", "Print project information for external agents"},
    {"agent", "Print a work package for an external model"},
    {"serve", "Start or stop the local HTTP API and admin UI"},
    {"cp", "Copy a path"},
    {"link", "Create, retarget, resolve or check managed links"},
    {"refs", "List inbound references to a path"},
    {"mv", "Rename or move a path"},
    {"rm", "Move a path to Trash, or delete it permanently with --purge"},
    {"mkdir", "Create a folder"},
    {"create", "Create a file"},
    {"convert", "Write a file as another format"},
    {"compile", "Write each .sitetree to a folder beside it"},
    {"assemble", "Recompose a compile bundle into full HTML and a sitemap"},
    {"play", "Serve a compiled site bundle (search, filters, chrome)"},
    {"live", "Render a .sitetree live, or listen without compile"},
    {"plugin", "Manage plugins and run enabled plugin actions"},
    {"extension", "Attach, detach, or inspect live extension development sources"},
    {"trash", "List, restore, or permanently delete Trash items"},
    {"crdt", "Merge concurrent note edits, or open/splice/commit a note CRDT"},
    {"canvas", "List canvases, check file references, or show one"},
    {"type", "List document types, or list/check/show/props/recategorize documents of one type"},
    {"maps", "List, download, or remove catalog map packs"},
    {"grab", "Validate or run a declarative .zizozaz collection"},
    {"executable", "Inspect executable previews, extract entries, or draw posters"},
    {"sync", "List remotes, bind a path, or push and pull"},
    {"user", "Add, list, or remove server users, or set a password"},
    {"host", "List host apps, or open a project path in one"},
    {"hub", "Run multiplayer hub infrastructure"},
    {"multiplayer", "Configure identity and bind member volumes to hub rooms"},
    {"version", "Print build information"},
    {"completion", "Print a shell completion hook"},
    {"help", "Show this help"},
}};

// Usage texts without their final line feed. Synopsis lines after the first are
// indented by seven spaces so that they line up under "usage: ".
constexpr std::array<Summary, 44> kUsage = {{
    {"init", R"(usage: zar init

Create missing project settings and interface files in the current directory:
.zevarizov/config.toml, and the icon, About text, theme, types and layouts under _zar/.
For new settings an interactive terminal asks for the name, host, port, browser
start-up and read-only mode; Return keeps each default.
When the project has no users it can ask for an administrator password; an empty
password leaves sign-in disabled.
Initialisation does not scan files.)"},
    {"info", R"(usage: zar [--root PATH] info [--json]

Show the project root, last scan, authentication state, and worker status.
--json returns the health fields from GET /healthz and the project root.)"},
    {"config", R"(usage: zar [--root PATH] config [--json]
       zar config name [NAME] [--json]
       zar config keys [ID [CHORD]] [--json]
       zar config maps [MODE] [--json]
       zar config menus [reset] [--json]

Show or set the settings that may change while serve runs; with no key all are listed.
name without NAME prints the display name. NAME writes [project] name, and an empty
NAME restores the folder-name default; ZAR_PROJECT_NAME still wins for the displayed name.
keys lists the bindable shortcuts. ID alone prints one binding; ID CHORD writes it
under [keys], and an empty CHORD restores the default.
  layoutCycle (default mod+\) shows every workspace pane or only the detail view.
  screenshot (default mod+shift+s) saves a PNG of the current tab under Screenshots/
  at the project home, after the browser asks to share the tab.
A chord may be a lone key; it is ignored while typing in a field.
maps prints [maps] mode. MODE is packs, live or hosted; live uses [maps.live]
(public raster tiles when its keys are empty).
menus prints the resolved admin chrome (top bar and identity menu); reset deletes
.zevarizov/menus.json except the bookmarks.
HTTP: GET and PATCH /api/v1/project, /api/v1/maps/basemap and /api/v1/menus.)"},
    {"cache", R"(usage: zar [--root PATH] cache flush [--stats] [--inspect] [--types] [--all]

Drop derived caches under .zevarizov without touching the index or authored files.
With no flags, stats, inspect and types are flushed.
--stats removes .zevarizov/cache/stats.
--types removes .zevarizov/cache/types.
--inspect clears the in-memory inspect memo and the executable_inspect table.
HTTP: POST /api/v1/cache/flush with a JSON object of the booleans stats, inspect,
types and all (write capability).)"},
    {"volume", R"(usage: zar [--root PATH] volume list [--json]
       zar volume add ID PATH [--name NAME] [--index-mode shared|sharded] [--read-only] [--json]
       zar volume set ID [--path PATH] [--name NAME] [--index-mode shared|sharded] [--read-only|--writable] [--json]
       zar volume check ID [--json]
       zar volume scan ID
       zar volume rm ID [--confirm] [--json]
       zar volume rename ID NEWID [--json]
       zar volume migrate-paths [--json]

Member volumes are named folders with absolute paths, indexed apart from home.
list includes home.
add and set save [[volumes]] in config.toml without a scan.
check verifies that the root exists, is a folder and is readable.
scan updates one member volume's index.
rm without --confirm reports the records that removal would affect; with --confirm it
removes the configuration and the index records.
rename changes the id in the configuration and in known path references; --json
includes the counts per updated store.
migrate-paths converts home-relative paths to the @home/rel form in known stores and
supported documents.)"},
    {"scan", R"(usage: zar [--root PATH] scan

Scan the home volume and update its file index.
For a member volume, use zar volume scan ID.)"},
    {"stats", R"(usage: zar [--root PATH] stats [--json])"},
    {"activity", R"(usage: zar [--root PATH] activity [--json]

Count files added, changed, or deleted in the last seven days.
The first scan does not count as new arrivals.
--json returns the same data as GET /api/v1/activity.)"},
    {"files", R"(usage: zar [--root PATH] files [--json])"},
    {"media", R"(usage: zar [--root PATH] media [--kind image|video|audio|pdf] [--ext jpeg] [--json]

Summarize indexed images, videos, audio, and PDFs.
For the selected kind, show totals by format and folder.
--json returns the summary, not a list of individual files.)"},
    {"search", R"(usage: zar [--root PATH] search QUERY [--json] [--meaning|--both]

Search file paths, managed-link targets and indexed text.
Path matching uses the complete query as a case-insensitive substring.
Every query token must occur in the indexed text; folders match by path only.
--meaning uses an available vector index; matches come nearest first, with their score.
--both lists the meaning matches first, nearest first, then the other word matches.)"},
    {"catalog", R"(usage: zar [--root PATH] catalog list [--json]
       zar catalog configure ID --provider PLUGIN/EXTRACTOR [--scope VOLUME=PATH] [--enable] [--json]
       zar catalog run ID [--json]
       zar catalog status ID [--json]
       zar catalog pause|resume|cancel ID [--json]
       zar catalog search ID QUERY [--json]

Catalogs are provider-owned derived indexes, kept outside the Files search.
configure needs an enabled, approved plugin with the catalog grant and scoped
file-read grants.
Runs continue while serve runs and persist across restarts.)"},
    {"llms", R"(usage: zar [--root PATH] llms [--full]

Print project information for an external agent: the name, the About text, search
instructions, the document types and a file index.
--full gives a longer file index.
No outbound HTTP requests are made. GET /llms.txt returns the same text.)"},
    {"agent", R"(usage: zar [--root PATH] agent prepare FOLDER [--recipe naive|operations] [--question TEXT] [--json]

Print a work package for an external model: the indexed files under FOLDER, the
question, and instructions for the response.
No outbound HTTP requests are made.
--json returns the same data as GET /api/v1/agent/work-package.)"},
    {"serve",
     R"(usage: zar [--root PATH] serve [--host HOST] [--port N] [--allow-remote] [--read-only] [--open-browser] [--profile ADDR] [-d|--detach]
       zar [--root PATH] serve stop

Start the local HTTP API and admin interface.
-d starts it in the background and returns control to the terminal.
--profile ADDR starts a profiling listener for processor and memory profiles
(for example at 127.0.0.1:6060).
serve stop ends the process recorded in .zevarizov/serve.pid.)"},
    {"cp", R"(usage: zar [--root PATH] cp SRC... DEST

If DEST is a folder, copy each source into it with its source name.
Otherwise, supply one source and the new destination path.
Each output path must be absent. Existing files are not overwritten.)"},
    {"link", R"(usage: zar [--root PATH] link TARGET... DEST
       zar link retarget LINK TARGET
       zar link resolve LINK [--json]
       zar link check [PATH] [--json]

Create managed link definitions: each TARGET is linked into the DEST directory under
its base name, or one TARGET is linked at DEST, the exact link path.
retarget replaces the stored target and keeps the superseded history.
resolve follows a link to its final target.
check lists broken links under an optional scope and exits 1 when there are any.)"},
    {"refs", R"(usage: zar [--root PATH] refs PATH [--json]
       zar refs check [SCOPE] [--json]
       zar refs repair SOURCE LOCATION OLD_TARGET NEW_TARGET [--version SHA] [--json]

refs PATH lists the authored references to PATH.
check lists broken references in SCOPE, or in the whole project, and exits 1 when it
finds any.
repair changes one source field; take the location and the old target from check.
With --version, repair refuses when the source changed since that version; without
it the current version is read first. The earlier bytes remain in the trash.)"},
    {"mv", R"(usage: zar [--root PATH] mv SRC... DEST

If DEST is a folder, move each source into it with its source name.
Otherwise, supply one source and its new path.
Each output path must be absent. Existing files are not overwritten.)"},
    {"rm", R"(usage: zar [--root PATH] rm [--purge] PATH...

Move each path to .zevarizov/trash/ for possible restoration.
--purge deletes the content permanently. ZAR cannot restore it after permanent deletion.)"},
    {"mkdir", R"(usage: zar [--root PATH] mkdir [-p] DIR...

Create the specified folders.
Without -p, each parent must exist and each target must be absent.
-p creates missing parents and accepts existing folders.)"},
    {"create", R"(usage: zar [--root PATH] create PATH...

Create files at paths that do not already exist.
Canvas, site-tree, layout, article, note, event, and location files receive starter content.
Other names start as empty files.)"},
    {"convert", R"(usage: zar [--root PATH] convert SRC DEST [--max-edge N] [--page N] [--dpi N] [--json]
       zar convert --targets SRC [--json]

--targets SRC lists the available output formats.
DEST's extension selects the output format, and DEST must not exist.
--max-edge limits the longest image edge; otherwise the source dimensions are kept.
For PDF input, --page counts from 1 and --dpi defaults to 96.
A raster image may use the same input and output format to resize.)"},
    {"compile", R"(usage: zar [--root PATH] compile [TREE] [--json]

Write a static HTML export of each .sitetree (or of TREE) into a folder beside it named
after its stem, or into the document's out path, with a publish bundle (_bundle/chrome,
fragments, catalog.sqlite) so that play can compose pages and search.
Collection nodes expand published typed documents; a page slot query lists the
catalogue items of a named collection. URLs are node ids.
Unknown layout kinds fail; nodes that are not pages are skipped with a warning.
The finished folder is applied to the index while the watcher ignores it.)"},
    {"assemble", R"(usage: zar [--root PATH] assemble [TREE] [--json]

Recompose full HTML from a compile bundle (chrome and fragments) and write sitemap.xml.
TREE is a .sitetree or an export folder.
Chrome edits can be assembled without re-rendering articles.
HTTP: POST /api/v1/assemble.)"},
    {"play", R"(usage: zar [--root PATH] play [TREE] [--host HOST] [--port N] [--allow-remote]

Serve a compiled site bundle (composed HTML, catalogue search and the declared facet
listings), not the admin interface.
The default bind is 127.0.0.1:7380; a non-loopback host needs --allow-remote.
TLS belongs to a reverse proxy in front.)"},
    {"live", R"(usage: zar [--root PATH] live [TREE] [--path /] [--asof DATE] [--snapshot ID] [--prefix /] [--json]
       zar live [TREE] --listen [--host HOST] [--port N] [--prefix /] [--allow-remote]
       zar live snapshot TREE [--json]
       zar live snapshots TREE [--json]

Render a .sitetree from the authored files and types.sqlite, not from a compile export.
--asof hides documents published after that instant.
snapshot writes a copy of the tree under .zevarizov/site-snaps/.
--listen serves a public host (default 127.0.0.1:7390) with Host routing by [[sites]].
The admin preview is GET /api/v1/live/{tree}/….)"},
    {"plugin", R"(usage: zar [--root PATH] plugin list [--json]
       zar plugin catalog [--id ID] [--query TEXT] [--json]
       zar plugin rollout SET_DIR [--json]
       zar plugin stage PATH [--json]
       zar plugin drop-stage TOKEN
       zar plugin install PATH|URL [--json]
       zar plugin dev PATH [--project ROOT] [--json]
       zar plugin inspect TOKEN [--json]
       zar plugin status ID [--json]
       zar plugin approve ID --digest SHA256 [--note TEXT] [--json]
       zar plugin grant ID CAPABILITY --digest SHA256 [--scope JSON] [--json]
       zar plugin enable ID --digest SHA256 [--acknowledge-version-repacked] [--json]
       zar plugin disable ID [--digest SHA256] [--json]
       zar plugin update ID PATH [--acknowledge-version-repacked] [--json]
       zar plugin rollback ID --digest SHA256 [--json]
       zar plugin quarantine ID --digest SHA256 --reason TEXT [--json]
       zar plugin remove ID [--digest SHA256] --confirm [--json]
       zar plugin purge-state ID --confirm [--json]
       zar plugin migrate-state ID [--digest SHA256] [--json]
       zar plugin rebuild-inspector ID INSPECTOR [--path PATH] [--json]
       zar plugin run ID ACTION [input]
       zar plugin [--json] job submit|list|status|watch|cancel ...
       zar plugin [--json] capability lookup|select ...
       zar plugin static-player inspect ID [--digest SHA256] [--json]

Each subcommand calls the engine's plugin operation of that name.
rollout installs missing releases of a separate first-party set, disabled, and reports
updates without changing active releases or grants.
catalog fetches the configured remote index.
stage and install take a .vizediraz file; install also takes an https URL of a package or
its release.json, and leaves the plugin installed but disabled.
dev runs build.sh of a source folder, then installs its package as an enabled development build.
inspect reports on a staged package by its token; drop-stage removes that stage. A failed
install, update or dev removes the stage it made; a project holds at most 24 stages.
A plugin holds at most 32 releases: an update past them is refused until an old release
is removed; dev removes the oldest one that is neither active nor the one before it.
status is durable operator state, not worker health.
approve, grant and enable need --digest. grant writes one digest-bound capability
with an optional JSON scope. enable records intent and starts no worker.
disable and migrate-state default to the active digest.
update does not copy grants onto the new digest.
rollback goes back to an installed, separately approved digest.
remove deletes the package but keeps its data folder.
remove and purge-state need --confirm; there is no prompt.
rebuild-inspector rebuilds derived inspector rows, all of them without --path.
run invokes one enabled action with optional JSON input (default {}) and prints a
zar.plugin.result/v1 record on success or a zar.plugin.problem/v1 record on failure.
Secrets are never printed.
The command is off when the plugins feature switch is off.)"},
    {"extension", R"(usage: zar [--root PROJECT] extension dev attach SOURCE
       zar [--root PROJECT] extension dev detach ID
       zar [--root PROJECT] extension dev status

attach links a trusted source folder for live local development; saving a file
updates an open browser. Packages and existing enablement are kept.
detach restores the installed release.
Development assets and status are served on loopback only.)"},
    {"trash", R"(usage: zar [--root PATH] trash [list] [PATH] [--json]
       zar trash restore ID...
       zar trash purge ID... | zar trash purge --all)"},
    {"crdt", R"(usage: zar [--root PATH] crdt merge ANCESTOR LEFT RIGHT [--json]
       zar crdt open PATH [--json]
       zar crdt splice PATH --at N [--del N] --text STR [--json]
       zar crdt commit PATH [--json]

merge mixes two note JSON files that forked from ANCESTOR.
open loads a .note into the CRDT engine, with its sidecar in .zevarizov/crdt/.
splice edits the body text.
commit writes the JSON projection through the content save and updates the sidecar.)"},
    {"canvas", R"(usage: zar [--root PATH] canvas list [--json]
       zar canvas check [--json]
       zar canvas show PATH [--json]

list reports the node, edge and broken-reference counts of each .canvas file.
check reports file nodes whose targets are missing_file, unknown_volume or
volume_offline, and exits 1 when there are any.)"},
    {"type", R"(usage: zar [--root PATH] type [--json]
       zar type TYPE list [--json]
       zar type TYPE check [--json]
       zar type TYPE show PATH [--json]
       zar type TYPE props [--json]
       zar type TYPE recategorize FROM [TO] [--json]
       zar type TYPE rewrite FIELD FROM [TO] [--json]
       zar type TYPE apply FIELD VALUE PATH [PATH…] [--json]
       zar type TYPE on
       zar type TYPE off

With no TYPE, list the installed document types and whether each is on.
list prints each document of the type.
check prints file blocks whose target is not in the index, and exits 1 when there are any.
props prints the derived property catalogue.
recategorize rewrites categories.
rewrite rewrites any string-list field declared rewriteable.
apply sets a rewriteable list field on the named paths only; an empty VALUE clears it.
on and off write enabled in that type's type.toml and take effect without a restart.)"},
    {"maps", R"(usage: zar [--root PATH] maps list [--json]
       zar maps add NAME
       zar maps rm NAME
       zar maps place --lon LON --lat LAT [--hint TEXT] [--dir DIR] [--json]
       zar maps move PATH --lon LON --lat LAT [--hint TEXT] [--json]

add extracts a catalogue pack from the [maps] source, or from the pack URL in
[[maps.packs]], into .zevarizov/maps/; ZAR_MAP_FILE still installs a local PMTiles
archive as that pack.
place writes an Untitled-N.location document under [maps] placeDir (default Locations)
unless --dir is given, with the address from --hint or from [maps.geocode].
move updates a point and refreshes its address the same way.
add, and place and move when geocoding is configured, are named exceptions that make
outbound HTTP requests.
[maps] mode live or hosted makes the browser load a declared style or pack URL; the
default is local packs.
World and europe packs stay listed beside a country pack.
Without a pack the locations map still plots places on a blank Mercator projection.)"},
    {"grab", R"(usage: zar [--root PROJECT] grab validate FILE.zizozaz [--json]
       zar grab run FILE.zizozaz [--json]

validate reads the strict zar.grab/v1 definition and makes no network requests.
run is an explicit outbound action: it fetches public HTTPS sources, writes compact
JSON and JSON Lines snapshots and change logs inside the project, and reports the
results per source. Ctrl-C cancels.)"},
    {"executable", R"(usage: zar [--root PATH] executable status [--json]
       zar executable inspect PATH [--json]
       zar executable extract PATH --entry ID --as FORMAT --out DEST
       zar executable poster PATH [--entry ID] [--profile ID] --out FILE

status reports the preview providers, engines, limits, whether execution is enabled
and whether the required operator-player dumps are present (without host paths).
inspect returns a zar.executable-preview.v1 report on demand without starting a runtime.
extract writes one declared hop into the project tree; DEST must not exist.
poster draws a JPEG on the server when the provider supports it; FILE must not exist.
Interactive running stays in the browser's Files view.
Usage errors exit 2; refused destinations exit 1.)"},
    {"sync", R"(usage: zar [--root PATH] sync remotes [--json]
       zar sync remote add --name NAME --endpoint URL [--provider s3|ftp|sftp|webdav|http-folder|folder] [--bucket BUCKET] [--region REGION] [--public-base URL] [--path-style] [--access-key KEY] [--secret-key KEY] [--username USER] [--password PASS] [--auth password|key|agent] [--identity-file PATH] [--key-passphrase PASS] [--json]
       zar sync remote rm ID
       zar sync remote test ID
       zar sync listeners [--json]
       zar sync listener add --name NAME --path PATH [--prefix PREFIX] [--json]
       zar sync listener rotate ID [--json]
       zar sync listener rm ID
       zar sync bind REMOTE PATH [--prefix PREFIX] [--json]
       zar sync unbind ID
       zar sync push ID [--json]
       zar sync pull ID [--json]
       zar sync status [ID] [--json]

Named remotes (S3, FTP, SFTP, WebDAV, HTTP folder, or a folder on this computer) and
prefix-scoped folder or file bindings.
Credentials stay in config.toml under [sync.credentials.<id>] and listener keys under
[sync.listeners.<id>]; --json never prints them. SFTP rows may include the auth mode.
SFTP --auth is password (the default; username and password), key (username and an
absolute --identity-file, optional --key-passphrase) or agent (username only); these
three options are for SFTP only, and a relative identity file is a usage error.
Creating an HTTP folder remote generates a sync key and takes no username, password
or access key.
A secret need not stand on the command line: --secret-key-stdin, --password-stdin or
--key-passphrase-stdin reads it as one line of standard input (one of them at a time),
and without either form ZAR_SYNC_SECRET_KEY, ZAR_SYNC_PASSWORD and
ZAR_SYNC_KEY_PASSPHRASE are taken for the remotes that use them.
A folder bind covers that folder only.
push and pull of the network kinds are named outbound exceptions; a folder remote is local.
Incoming listeners speak daz-odev-ezaz/1 only while serve runs; enable or disable them
over HTTP or in the browser.
status lists remotes, bindings and, after a push, object rows.
remote test is a labelled connection check (a WebDAV PROPFIND with depth 0, an HTTP
folder GET op=info).)"},
    {"user", R"(usage: zar [--root PATH] user add NAME [--admin] [--allow CAP,...] [--password-stdin]
       zar user passwd NAME [--password-stdin]
       zar user rm NAME
       zar user list

Manage the HTTP server accounts in .zevarizov/users.json; they do not restrict local commands.
add without --admin or --allow grants read access.
Password hashes are Argon2id.
--password-stdin reads one line from standard input, for scripts.)"},
    {"host", R"(usage: zar [--root PATH] host [--json]
       zar host open PATH [--app ID]
       zar host reveal PATH

List the supported host applications and their detected availability.
open starts an application on a project path and returns without waiting; without
--app it uses the desktop's default application.
reveal opens the file manager at the folder of a project path.
Only application ids of the program's catalogue are accepted.)"},
    {"hub", R"(usage: zar hub serve --data DIR [--listen ADDR] [-d|--detach]
       zar hub status --data DIR
       zar hub stop --data DIR
       zar hub backup --data DIR -o ARCHIVE
       zar hub restore --data DIR -i ARCHIVE
       zar hub export --data DIR --room ID -o ARCHIVE
       zar hub gc --data DIR [--dry-run]
       zar hub snapshot create|list|rm --data DIR
       zar hub audit --data DIR [--limit N]
       zar hub quota --data DIR [set BYTES]

Start or maintain the multiplayer hub. The data directory holds hub.sqlite and
content-addressed blobs.
backup, restore, export, gc and snapshot need a stopped hub.
The command opens no project.)"},
    {"multiplayer", R"(usage: zar [--root PATH] multiplayer identity DIR [--display-name NAME]
       zar multiplayer identity backup DIR -o FILE
       zar multiplayer identity retarget NEW_DIR
       zar multiplayer create --hub URL --bind @VOLUME [--name NAME] [--json]
       zar multiplayer join --hub URL --room ID --bind @VOLUME [--json]
       zar multiplayer status [DIR] [--json]
       zar multiplayer leave [DIR] [--bind @VOLUME] [--json]
       zar multiplayer watch
       zar multiplayer push --volume ID --path REL [--json]
       zar multiplayer pull --volume ID [--json]
       zar multiplayer person-key [--json]

Identity material lives in an operator-named identity folder; the project stores only
its absolute path.
identity backup archives person.key and display.txt only.
identity retarget points the project at a folder that already holds a valid identity backup.
create and join refuse @home and need an identity.
status reports the hub, room, binding, sync state and revision cursor, and dials no hub
when nothing is bound.
leave removes the binding and stops sync without deleting local files.
push uploads one file and submits a changeset; pull applies remote revisions to the
bound member volume.
watch runs the automatic sync loop in the foreground.)"},
    {"version", R"(usage: zar version)"},
    {"completion", R"(usage: zar completion bash|zsh|fish)"},
    {"ask", R"(zar ask was removed. This binary does not run language models.
Use zar llms for the inbound project map an external agent can read.)"},
}};

bool gatedOff(std::string_view name, const config::Features& f) {
  std::string_view key = commandFeature(name);
  return !key.empty() && !f.Enabled(key);
}

}  // namespace

void printHelp(std::ostream& out, std::string_view /*program*/, const config::Features& f) {
  std::string text =
      "ZAR \u2014 inspect, organize, and publish project files\n"
      "\n"
      "Usage:\n"
      "  zar [--root PATH] <command> [flags]\n"
      "\n"
      "Commands:\n";
  for (const Summary& row : kSummaries) {
    if (gatedOff(row.name, f)) continue;
    text += fmt::format("  {:<12} {}\n", row.name, row.text);
  }
  text += "\nUse \"zar help <command>\" for details.\n";
  out << text;
}

bool printCommandHelp(std::ostream& out, std::string_view word) {
  auto it = std::find_if(kUsage.begin(), kUsage.end(), [&](const Summary& u) { return u.name == word; });
  if (it == kUsage.end()) return false;
  out << it->text << "\n";
  return true;
}

}  // namespace zar::cli
