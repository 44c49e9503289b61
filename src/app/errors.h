// The failures of the engine package as fixed error values compared by identity
// (err.Is(ErrScanRunning)), also through wrappers; the HTTP layer maps them to status
// codes. "index not ready" is made anew on each failure and is not listed here. Immutable; safe to use from any thread.
#pragma once

#include "base/error.h"
#include "files/docs/linkformat.h"
#include "files/index/errors.h"

namespace zar::app {

// Binary transactions.
inline const Sentinel ErrBinaryTooLarge{"binary transaction exceeds its size limit"};
inline const Sentinel ErrBinaryLimitInvalid{"invalid binary transaction size limit"};
inline const Sentinel ErrBinaryBusy{"too many binary transactions are active"};
inline const Sentinel ErrBinaryVersionRequired{"binary replacement requires an expected version"};
inline const Sentinel ErrBinaryIndexFailed{"binary file was replaced but its index update failed"};
inline const Sentinel ErrBinaryDiskSpace{"insufficient disk space for binary transaction"};

// A path the index holds no row for, as the file record read answers it ("file not
// found: <canonical path>"). A sentinel of its own rather than files::ErrNotFound, so
// callers that test for a missing file on disk keep their answers.
inline const Sentinel ErrNotInIndex{"file not found"};

// Catalogues.
inline const Sentinel ErrCatalogSourceChanged{"catalog source changed after enumeration"};

// Site compile.
inline const Sentinel ErrCompileRunning{"A site compile is in progress. Wait for it to finish."};

// External editing.
inline const Sentinel ErrEditingInvalid{"editing session is invalid"};
inline const Sentinel ErrEditingExpired{"editing session has expired"};
inline const Sentinel ErrEditingForbidden{"editing session does not permit this operation"};
inline const Sentinel ErrEditingUnavailable{"external editing service is not configured or disabled"};
inline const Sentinel ErrEditingLeased{"file is leased by an external editor"};
inline const Sentinel ErrEditingLockMismatch{"editing lock does not match"};
// A full session table; the error reported for it also wraps ErrEditingLeased, which
// callers that only know the lease error still find.
inline const Sentinel ErrEditingTooManySessions{"too many editing sessions"};

// Web collections.
inline const Sentinel ErrZizozazRunning{"an Zizozaz collection is already running"};
inline const Sentinel ErrZizozazClosing{"engine is shutting down"};
inline const Sentinel ErrZizozazNotActive{"Zizozaz run is not active"};
inline const Sentinel ErrZizozazOriginsChanged{"collection origins changed after confirmation; review and confirm again"};
inline const Sentinel ErrZizozazNoSchedule{"Zizozaz schedule not found"};

// UI extension data.
inline const Sentinel ErrExtensionDisabled{"extension is not enabled"};
inline const Sentinel ErrExtensionDataChanged{"extension data changed; read it again"};
inline const Sentinel ErrExtensionSchemaMismatch{"extension data schema does not match the enabled release"};
inline const Sentinel ErrExtensionDataTooLarge{"extension data exceeds its byte limit"};
inline const Sentinel ErrExtensionDataInvalid{"extension data request is invalid"};

// Background file operations.
inline const Sentinel ErrFileOpRunning{"a file operation is already running"};
inline const Sentinel ErrFileOpNotFound{"file operation not found"};
inline const Sentinel ErrFileOpCommitting{"file operation is committing and cannot be canceled"};

// Host folders and openers.
inline const Sentinel ErrWriteOutsideHome{"write capability required outside home"};
inline const Sentinel ErrLinkTargetInvalid{"managed link target is missing or invalid"};

// Links.
inline const Sentinel ErrTargetSymlink{"target is a symbolic link, not a regular file or directory"};

// Content writes.
inline const Sentinel ErrLinkSave{"managed link definitions are edited with retarget, not save"};

// Maps. An installation of the engine is running, or another process installs the pack.
inline const Sentinel ErrMapDownloadRunning{"map download already running"};
inline const Sentinel ErrPlaceDir{"maps: placeDir must be a project folder"};

// References.
inline const Sentinel ErrRefNotPathField{"reference location is not a file path field"};
inline const Sentinel ErrRefTargetChanged{"reference target changed"};

// Typed documents.
inline const Sentinel ErrCategoryRequired{"category required"};
inline const Sentinel ErrFieldNotRewritable{"field cannot be rewritten"};

// Scanning.
inline const Sentinel ErrScanRunning{"scan already running"};
// An engine that left out the parts a scan inspects with (EngineOptions::WordSearchOnly)
// starts no scan: its caller opens a whole engine for one.
inline const Sentinel ErrScanNeedsWholeEngine{"scan needs the whole engine"};

// Sync.
inline const Sentinel ErrSyncRunning{"sync already running"};
inline const Sentinel ErrWebDAVUnavailable{
    "WebDAV Sync Plugin is unavailable; enable the included WebDAV Sync Plugin"};

// Tags.
inline const Sentinel ErrTooManyPaths{"too many paths"};
// "path not in project: <volume path>" wraps it.
inline const Sentinel ErrPathNotInProject{"path not in project"};

// Vectors, models and labels.
inline const Sentinel ErrVectorBuilding{"vector index already building"};
inline const Sentinel ErrModelDownloadRunning{"model download already running"};
inline const Sentinel ErrNoVectorBuild{"no vector build is running"};
inline const Sentinel ErrGraphBuilding{"a vector graph is already building"};
inline const Sentinel ErrLabelsBuilding{"labels are already building"};
inline const Sentinel ErrModelInUse{"model is used by an index"};
inline const Sentinel ErrBuiltinModel{"built-in model cannot be removed"};
// An index's model cannot be turned into an encoder; wrapped with the model's name or the catalogue's message.
inline const Sentinel ErrModelUnavailable{"embedding model is not available"};
inline const Sentinel ErrGraphTooLarge{"vector graph is too large for a full dump; use a path neighbourhood"};
inline const Sentinel ErrLabelsNeedIndex{"labels need an image-text index or a classifier"};
inline const Sentinel ErrUnknownPhrase{"unknown phrase"};
inline const Sentinel ErrDeletedFolderRebuild{"deleted folder requires vector rebuild"};
// The folder an index is asked for: missing, or no folder.
inline const Sentinel ErrVectorFolderMissing{"folder not found"};
inline const Sentinel ErrVectorFolderNotDir{"not a folder"};

// Engine state: returned by long operations once Close has begun.
inline const Sentinel ErrClosing{"engine is closing"};

// The trash: a restore onto an occupied path, and no free payload name.
inline const Sentinel& ErrDestinationExists = files::ErrDestinationExists;

// Moves and copies: a folder whose destination lies inside itself.
inline const Sentinel ErrMoveIntoItself{"cannot move a folder into itself"};
inline const Sentinel ErrTrashIDExhausted{"could not allocate a trash id"};

// Volumes.
inline const Sentinel ErrVolumeOverlap{"volume root overlaps home or another volume"};
inline const Sentinel ErrVolumeOffline{"volume is offline"};
inline const Sentinel ErrVolumeReadOnly{"volume is read-only"};

// The file index's "not a link", under the engine's name for the link operations.
inline const Sentinel& ErrNotALink = files::ErrNotALink;

}  // namespace zar::app
