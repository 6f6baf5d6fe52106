// A configurable SMTP server for tests. Usage: node smtp_peer.js '<json options>'
// Writes one JSON object per line to standard output: first {"event":"listening","port":N},
// then every command, authentication, message and closed connection, for the test to assert on.
//
// Options: secure (implicit TLS), key and cert (PEM file paths; STARTTLS is offered when given),
// hideSTARTTLS, authMethods (list), authOptional, users ({name: password}, for PLAIN and CRAM-MD5),
// tokens ({name: token}, for XOAUTH2), rejectMail and rejectRcpt (address lists, answered 550),
// rejectData (answered 554 after the data), noEightBit (hide 8BITMIME and SMTPUTF8), name,
// host (a loopback address, default 127.0.0.1) and port (default: any free one).
'use strict';

const fs = require('fs');
const { SMTPServer } = require('smtp-server');

const opts = JSON.parse(process.argv[2] || '{}');

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const logger = {
  debug(meta, ...args) {
    if (meta && meta.tnx === 'command') emit({ event: 'command', line: args.slice(1).join(' ') });
  },
  info() {},
  warn() {},
  error() {},
  trace() {},
  fatal() {},
  child() {
    return logger;
  },
};

const serverOptions = {
  secure: !!opts.secure,
  name: opts.name || 'peer.test',
  logger,
  authMethods: opts.authMethods || ['PLAIN', 'LOGIN', 'CRAM-MD5', 'XOAUTH2'],
  authOptional: opts.authOptional !== false,
  allowInsecureAuth: true,
  hideSTARTTLS: !!opts.hideSTARTTLS || !opts.cert,
  hide8BITMIME: !!opts.noEightBit,
  hideSMTPUTF8: !!opts.noEightBit,
  disabledCommands: opts.cert ? [] : ['STARTTLS'],
  disableReverseLookup: true,
  socketTimeout: 60000,
};
if (opts.cert) {
  serverOptions.key = fs.readFileSync(opts.key);
  serverOptions.cert = fs.readFileSync(opts.cert);
}
if (!serverOptions.authMethods.length) serverOptions.disabledCommands.push('AUTH');

serverOptions.onAuth = (auth, session, callback) => {
  const users = opts.users || {};
  const tokens = opts.tokens || {};
  let ok = false;
  if (auth.method === 'PLAIN' || auth.method === 'LOGIN') {
    ok = Object.hasOwn(users, auth.username) && users[auth.username] === auth.password;
  } else if (auth.method === 'CRAM-MD5') {
    ok = Object.hasOwn(users, auth.username) && auth.validatePassword(users[auth.username]);
  } else if (auth.method === 'XOAUTH2') {
    ok = Object.hasOwn(tokens, auth.username) && tokens[auth.username] === auth.accessToken;
  }
  emit({
    event: 'auth',
    method: auth.method,
    username: auth.username,
    password: auth.password,
    authzid: auth.authzid,
    accessToken: auth.accessToken,
    secure: session.secure,
    ok,
  });
  if (ok) return callback(null, { user: auth.username });
  if (auth.method === 'XOAUTH2') {
    return callback(null, { data: { status: '401', schemes: 'bearer', scope: 'mail' } });
  }
  return callback(new Error('Invalid username or password'));
};

serverOptions.onMailFrom = (address, session, callback) => {
  if ((opts.rejectMail || []).includes(address.address)) {
    const err = new Error('Sender refused');
    err.responseCode = 550;
    return callback(err);
  }
  callback();
};

serverOptions.onRcptTo = (address, session, callback) => {
  if ((opts.rejectRcpt || []).includes(address.address)) {
    const err = new Error('No such user here');
    err.responseCode = 550;
    return callback(err);
  }
  callback();
};

serverOptions.onData = (stream, session, callback) => {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => {
    const body = Buffer.concat(chunks);
    emit({
      event: 'message',
      from: session.envelope.mailFrom.address,
      mailArgs: session.envelope.mailFrom.args || {},
      to: session.envelope.rcptTo.map((r) => r.address),
      secure: session.secure,
      user: session.user || null,
      clientHostname: session.hostNameAppearsAs,
      hex: body.toString('hex'),
    });
    if (opts.rejectData) {
      const err = new Error('Message refused');
      err.responseCode = 554;
      return callback(err);
    }
    callback(null, 'Queued');
  });
};

serverOptions.onClose = (session) => {
  emit({ event: 'close', secure: session.secure });
};

const server = new SMTPServer(serverOptions);
server.on('error', (err) => {
  emit({ event: 'error', message: String(err && err.message) });
  if (err && (err.code === 'EADDRINUSE' || err.code === 'EACCES' || err.code === 'EADDRNOTAVAIL')) process.exit(1);
});
server.listen(opts.port || 0, opts.host || '127.0.0.1', () => {
  emit({ event: 'listening', port: server.server.address().port });
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
