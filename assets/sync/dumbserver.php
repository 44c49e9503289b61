<?php
// daz-odev-ezaz version 1: a dumb HTTP folder for zar sync.
//
// Files live under the data folder "zar-data" beside this script; create that folder
// next to the script before first use. Deleting this script, or denying HTTP access
// to it, switches the endpoint off.

define('ZAR_SYNC_KEY', '{{SYNC_KEY}}');
define('ZAR_DATA_ROOT', {{DATA_ROOT_EXPR}});
define('ZAR_BUCKET', '{{BUCKET}}');
define('ZAR_PROTOCOL', 'daz-odev-ezaz');
define('ZAR_PROTOCOL_VERSION', 1);
define('ZAR_MAX_PUT', {{MAX_PUT}});
define('ZAR_MAX_FILES', 10000);
define('ZAR_MAX_PATH', 1024);
define('ZAR_SCRIPT_BASENAME', 'dumbserver.php');

function zar_dumb_http_json($status, $value) {
    http_response_code($status);
    header('Content-Type: application/json');
    echo json_encode($value);
}

function zar_dumb_http_error($status, $message) {
    zar_dumb_http_json($status, array('error' => $message));
}

function zar_sync_key_ok($given) {
    if (ZAR_SYNC_KEY === '' || $given === '') {
        return false;
    }
    return hash_equals(ZAR_SYNC_KEY, $given);
}

// The relative-path form: 1 to ZAR_MAX_PATH bytes of non-empty segments other than
// "." and "..", joined by "/", without backslash or NUL.
function zar_dumb_http_path_ok($path) {
    if (!is_string($path) || $path === '' || strlen($path) > ZAR_MAX_PATH) {
        return false;
    }
    if (strpos($path, "\\") !== false || strpos($path, "\0") !== false) {
        return false;
    }
    foreach (explode('/', $path) as $seg) {
        if ($seg === '' || $seg === '.' || $seg === '..') {
            return false;
        }
    }
    return true;
}

function zar_dumb_http_within($base, $path) {
    return $path === $base || strncmp($path, $base . '/', strlen($base) + 1) === 0;
}

// The data folder joined with the bucket, or false when the bucket is refused.
function zar_dumb_http_scoped_root() {
    $data = realpath(ZAR_DATA_ROOT);
    if ($data === false) {
        $data = ZAR_DATA_ROOT;
    }
    $data = rtrim(str_replace("\\", '/', $data), '/');
    if (ZAR_BUCKET === '') {
        return $data;
    }
    if (!zar_dumb_http_path_ok(ZAR_BUCKET)) {
        return false;
    }
    $joined = $data . '/' . ZAR_BUCKET;
    $real = realpath($joined);
    $check = $real === false ? $joined : str_replace("\\", '/', $real);
    if (!zar_dumb_http_within($data, $check)) {
        return false;
    }
    return $joined;
}

// The absolute path of rel below the scoped root, or false.
function zar_dumb_http_resolve($rel) {
    if (!zar_dumb_http_path_ok($rel)) {
        return false;
    }
    $root = zar_dumb_http_scoped_root();
    if ($root === false) {
        return false;
    }
    $realRoot = realpath($root);
    if ($realRoot === false) {
        $realRoot = $root;
    }
    $realRoot = str_replace("\\", '/', $realRoot);
    $joined = $root . '/' . $rel;
    $dir = dirname($joined);
    $realDir = is_dir($dir) ? realpath($dir) : false;
    $check = $realDir === false ? $joined : str_replace("\\", '/', $realDir) . '/' . basename($joined);
    if (!zar_dumb_http_within($realRoot, $check) && !zar_dumb_http_within($root, $joined)) {
        return false;
    }
    if ($realDir !== false && !zar_dumb_http_within($realRoot, str_replace("\\", '/', $realDir))) {
        return false;
    }
    return $joined;
}

function zar_dumb_http_scan($root, $rel, &$files) {
    $dir = $rel === '' ? $root : $root . '/' . $rel;
    $names = @scandir($dir);
    if ($names === false) {
        return true;
    }
    foreach ($names as $name) {
        if ($name === '.' || $name === '..') {
            continue;
        }
        $path = $rel === '' ? $name : $rel . '/' . $name;
        $abs = $root . '/' . $path;
        if (is_link($abs)) {
            continue;
        }
        if (is_dir($abs)) {
            if (!zar_dumb_http_scan($root, $path, $files)) {
                return false;
            }
            continue;
        }
        if (!is_file($abs)) {
            continue;
        }
        if ($name === ZAR_SCRIPT_BASENAME || strncmp($name, '.zar-tmp-', 9) === 0) {
            continue;
        }
        if (!zar_dumb_http_path_ok($path)) {
            continue;
        }
        $files[] = array('path' => $path, 'size' => filesize($abs), 'hash' => 'sha256:' . hash_file('sha256', $abs));
        if (count($files) > ZAR_MAX_FILES) {
            return false;
        }
    }
    return true;
}

function zar_dumb_http_revision($files) {
    return 'sha256:' . hash('sha256', json_encode($files));
}

function zar_dumb_http_hash_ok($header, $body) {
    $got = 'sha256:' . hash('sha256', $body);
    if (strncmp($header, 'md5:', 4) === 0) {
        return false;
    }
    if (strncmp($header, 'sha256:', 7) !== 0) {
        $header = 'sha256:' . $header;
    }
    return hash_equals($got, $header);
}

function zar_dumb_http_info() {
    zar_dumb_http_json(200, array('protocol' => ZAR_PROTOCOL, 'version' => ZAR_PROTOCOL_VERSION, 'read' => true,
        'write' => true, 'maxPut' => ZAR_MAX_PUT, 'hash' => 'sha256'));
}

function zar_dumb_http_manifest() {
    if ($_SERVER['REQUEST_METHOD'] !== 'GET') {
        return zar_dumb_http_error(400, 'bad method');
    }
    $root = zar_dumb_http_scoped_root();
    if ($root === false) {
        return zar_dumb_http_error(400, 'bad bucket');
    }
    if (!is_dir($root) && !@mkdir($root, 0755, true)) {
        return zar_dumb_http_error(500, 'mkdir failed');
    }
    $files = array();
    if (!zar_dumb_http_scan($root, '', $files)) {
        return zar_dumb_http_error(413, 'sync manifest too large');
    }
    usort($files, function ($a, $b) { return strcmp($a['path'], $b['path']); });
    zar_dumb_http_json(200, array('protocol' => ZAR_PROTOCOL, 'version' => ZAR_PROTOCOL_VERSION,
        'revision' => zar_dumb_http_revision($files), 'files' => $files));
}

function zar_dumb_http_read_file($rel) {
    $abs = zar_dumb_http_resolve($rel);
    if ($abs === false) {
        return zar_dumb_http_error(400, 'invalid sync path');
    }
    if (!is_file($abs)) {
        return zar_dumb_http_error(404, 'not found');
    }
    http_response_code(200);
    header('Content-Type: application/octet-stream');
    readfile($abs);
}

function zar_dumb_http_write_file($rel) {
    if (!zar_dumb_http_path_ok($rel)) {
        return zar_dumb_http_error(400, 'invalid sync path');
    }
    $base = basename($rel);
    if ($base === ZAR_SCRIPT_BASENAME || strncmp($base, '.zar-tmp-', 9) === 0) {
        return zar_dumb_http_error(400, 'invalid sync path');
    }
    $abs = zar_dumb_http_resolve($rel);
    if ($abs === false) {
        return zar_dumb_http_error(400, 'invalid sync path');
    }
    $hash = isset($_SERVER['HTTP_X_ZAR_SYNC_HASH']) ? trim($_SERVER['HTTP_X_ZAR_SYNC_HASH']) : '';
    if ($hash === '') {
        return zar_dumb_http_error(400, 'missing hash');
    }
    $in = fopen('php://input', 'rb');
    $body = $in === false ? false : stream_get_contents($in, ZAR_MAX_PUT + 1);
    if ($body === false) {
        return zar_dumb_http_error(500, 'read failed');
    }
    if (strlen($body) > ZAR_MAX_PUT) {
        return zar_dumb_http_error(413, 'body too large');
    }
    if (!zar_dumb_http_hash_ok($hash, $body)) {
        return zar_dumb_http_error(409, 'sync hash mismatch');
    }
    $existed = is_file($abs) && !is_link($abs);
    $dir = dirname($abs);
    if (!is_dir($dir) && !@mkdir($dir, 0755, true)) {
        return zar_dumb_http_error(500, 'mkdir failed');
    }
    $tmp = @tempnam($dir, '.zar-tmp-');
    if ($tmp === false || dirname($tmp) !== $dir) {
        if ($tmp !== false) {
            @unlink($tmp);
        }
        return zar_dumb_http_error(500, 'temp failed');
    }
    if (@file_put_contents($tmp, $body) !== strlen($body)) {
        @unlink($tmp);
        return zar_dumb_http_error(500, 'write failed');
    }
    if (!@rename($tmp, $abs)) {
        @unlink($tmp);
        return zar_dumb_http_error(500, 'rename failed');
    }
    http_response_code($existed ? 200 : 201);
}

function zar_dumb_http_file() {
    $rel = isset($_GET['path']) && is_string($_GET['path']) ? $_GET['path'] : '';
    $method = $_SERVER['REQUEST_METHOD'];
    if ($method === 'GET') {
        return zar_dumb_http_read_file($rel);
    }
    if ($method === 'PUT') {
        return zar_dumb_http_write_file($rel);
    }
    zar_dumb_http_error(400, 'bad method');
}

$op = isset($_GET['op']) && is_string($_GET['op']) ? trim($_GET['op']) : '';
$given = isset($_SERVER['HTTP_X_ZAR_SYNC_KEY']) ? $_SERVER['HTTP_X_ZAR_SYNC_KEY'] : '';
if (!zar_sync_key_ok($given)) {
    zar_dumb_http_error(401, 'unauthorized');
} elseif ($op === 'info') {
    zar_dumb_http_info();
} elseif ($op === 'manifest') {
    zar_dumb_http_manifest();
} elseif ($op === 'file') {
    zar_dumb_http_file();
} else {
    zar_dumb_http_error(400, 'bad op');
}
