// Runs the S3 test peer on 127.0.0.1 with its data in the given folder and signature
// checks on, and prints "PORT <n>" once it listens. Arguments: module folder, data
// folder, port (0: any free one), and optionally a TLS key and certificate file.
'use strict';
const fs = require('fs');
const [moduleDir, dir, port, key, cert] = process.argv.slice(2);
const S3rver = require(moduleDir);
const options = {
  address: '127.0.0.1',
  port: Number(port),
  directory: dir,
  silent: true,
  allowMismatchedSignatures: false,
};
if (key && cert) {
  options.key = fs.readFileSync(key);
  options.cert = fs.readFileSync(cert);
}
new S3rver(options).run().then(
  (addr) => process.stdout.write(`PORT ${addr.port}\n`),
  (err) => {
    process.stderr.write(`${err.stack || err}\n`);
    process.exit(1);
  },
);
