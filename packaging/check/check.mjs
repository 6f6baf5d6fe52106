// Checks the deployment files offline, as `kubectl apply` and the relay would read them:
// - every Kubernetes object against the schemas generated from Kubernetes' OpenAPI
//   (kubernetes-models), fields the schema does not know included, as the API server's
//   strict field validation does; patches the same, but for required fields;
// - that every patch of a kustomization lands on an object it has;
// - the overlays rendered by `kubectl kustomize` where kubectl is installed, checked again as
//   a whole; without it, the files as they are;
// - the relay's pod: probes, drain and grace period, security context, limits, spread, access;
// - that every relay option used in the manifests, the systemd unit, its defaults file and
//   the Containerfile is one the relay knows, and that the relay takes each set of them.
//
//   node check.mjs PACKAGING_DIR RELAY_BIN CLI_BIN
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { basename, dirname, join, relative, resolve } from "node:path";
import { parseAllDocuments } from "yaml";

const [packagingArg, relayBin, cliBin] = process.argv.slice(2);
if (!packagingArg || !relayBin || !cliBin) {
  console.error("usage: node check.mjs PACKAGING_DIR RELAY_BIN CLI_BIN");
  process.exit(2);
}
const packaging = resolve(packagingArg);
const kubeDir = join(packaging, "kubernetes");
const problems = [];
const problem = (where, what) => problems.push(`${where}: ${what}`);
const rel = (p) => relative(packaging, p) || ".";
const isDir = (p) => existsSync(p) && statSync(p).isDirectory();

// ---- YAML files ---------------------------------------------------------------------------

// YAML 1.1, as kubectl reads it: `yes` is a boolean there, 0440 an octal number.
const yamlOptions = { version: "1.1", uniqueKeys: true, prettyErrors: true };
const fileCache = new Map();
function docsOf(path) {
  if (fileCache.has(path)) return fileCache.get(path);
  const docs = [];
  if (!existsSync(path)) {
    problem(rel(path), "no such file");
  } else {
    for (const doc of parseAllDocuments(readFileSync(path, "utf8"), yamlOptions)) {
      if (doc.errors.length) {
        for (const e of doc.errors) problem(rel(path), e.message.split("\n")[0]);
        continue;
      }
      const obj = doc.toJS();
      if (obj !== null && obj !== undefined) docs.push(obj);
    }
  }
  fileCache.set(path, docs);
  return docs;
}

function yamlFilesUnder(dir) {
  if (!isDir(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return yamlFilesUnder(p);
    return /\.ya?ml$/.test(e.name) ? [p] : [];
  });
}

// ---- Schemas ------------------------------------------------------------------------------

// A copy of value whose objects remember which of their keys were read: the generated
// validators read every key their schema declares, so a key never read is unknown to it.
const readKeys = new WeakMap();
function watched(value) {
  if (Array.isArray(value)) return value.map(watched);
  if (value === null || typeof value !== "object") return value;
  const read = new Set();
  const copy = Object.fromEntries(Object.entries(value).map(([k, v]) => [k, watched(v)]));
  const proxy = new Proxy(copy, {
    get(target, key, receiver) {
      if (typeof key === "string") read.add(key);
      return Reflect.get(target, key, receiver);
    },
  });
  readKeys.set(proxy, read);
  return proxy;
}

function unknownFields(value, path = "", out = []) {
  if (Array.isArray(value)) {
    value.forEach((v, i) => unknownFields(v, `${path}/${i}`, out));
  } else if (value !== null && typeof value === "object") {
    const read = readKeys.get(value);
    for (const key of Object.keys(value)) {
      if (read && !read.has(key)) out.push(`${path}/${key}`);
      else unknownFields(value[key], `${path}/${key}`, out);
    }
  }
  return out;
}

const models = new Map();
async function modelOf(obj) {
  if (typeof obj?.apiVersion !== "string" || typeof obj?.kind !== "string") return null;
  if (!/^[a-z0-9.]*\/?v[0-9a-z]+$/.test(obj.apiVersion) || !/^[A-Z][A-Za-z0-9]*$/.test(obj.kind)) return null;
  const key = `${obj.apiVersion}/${obj.kind}`;
  if (!models.has(key)) {
    let model = null;
    try {
      model = (await import(`kubernetes-models/${key}`))[obj.kind] ?? null;
    } catch {
      model = null;
    }
    models.set(key, model);
  }
  return models.get(key);
}

const nameOf = (obj) => `${obj?.kind}/${obj?.metadata?.name ?? "?"}`;

// partial: a patch, which need not hold the fields an object requires.
async function validateObject(where, obj, { partial = false } = {}) {
  const model = await modelOf(obj);
  if (!model) {
    problem(where, `no Kubernetes schema for apiVersion ${obj?.apiVersion} kind ${obj?.kind}`);
    return;
  }
  const data = watched(obj);
  try {
    model.prototype.validate.call(data);
  } catch (e) {
    for (const err of e.errors ?? [{ instancePath: "", message: e.message }]) {
      if (partial && err.keyword === "required") continue;
      problem(where, `${nameOf(obj)}${err.instancePath}: ${err.message}`);
    }
  }
  for (const path of unknownFields(data)) problem(where, `${nameOf(obj)}: unknown field ${path}`);
}

// ---- Kustomizations ---------------------------------------------------------------------

const kustomizationKeys = {
  Kustomization: ["apiVersion", "kind", "resources", "components", "patches", "images", "labels", "namespace"],
  Component: ["apiVersion", "kind", "resources", "patches", "images", "labels"],
};
const kustomizationApi = { Kustomization: "kustomize.config.k8s.io/v1beta1", Component: "kustomize.config.k8s.io/v1alpha1" };
const used = new Set(); // every file some kustomization reads
const patchFiles = new Set();
const kustomizations = new Map();

function kustomization(dir) {
  if (kustomizations.has(dir)) return kustomizations.get(dir);
  const path = join(dir, "kustomization.yaml");
  const k = { dir, path, kind: "?", resources: [], components: [], patches: [], images: [] };
  kustomizations.set(dir, k);
  used.add(path);
  const [doc, ...more] = docsOf(path);
  if (!doc || more.length) {
    problem(rel(path), "must hold one document");
    return k;
  }
  k.kind = doc.kind;
  if (!kustomizationKeys[doc.kind]) {
    problem(rel(path), `kind ${doc.kind} is neither Kustomization nor Component`);
    return k;
  }
  if (doc.apiVersion !== kustomizationApi[doc.kind]) problem(rel(path), `apiVersion of a ${doc.kind} is ${kustomizationApi[doc.kind]}`);
  for (const key of Object.keys(doc)) {
    if (!kustomizationKeys[doc.kind].includes(key)) problem(rel(path), `unknown field ${key}`);
  }
  for (const r of doc.resources ?? []) {
    const p = resolve(dir, r);
    if (isDir(p)) {
      const sub = kustomization(p);
      if (sub.kind !== "Kustomization") problem(rel(path), `resource ${r} is not a Kustomization`);
      k.resources.push({ dir: p });
    } else {
      used.add(p);
      k.resources.push({ file: p });
    }
  }
  for (const c of doc.components ?? []) {
    const sub = kustomization(resolve(dir, c));
    if (sub.kind !== "Component") problem(rel(path), `component ${c} is not a Component`);
    k.components.push(sub);
  }
  for (const p of doc.patches ?? []) {
    if (typeof p?.path !== "string") {
      problem(rel(path), "each patch names a file (path:)");
      continue;
    }
    const file = resolve(dir, p.path);
    used.add(file);
    patchFiles.add(file);
    const unknown = Object.keys(p.target ?? {}).filter((key) => !["group", "version", "kind", "name", "namespace", "labelSelector"].includes(key));
    if (unknown.length) problem(rel(path), `unknown patch target field ${unknown.join(", ")}`);
    k.patches.push({ file, target: p.target });
  }
  for (const img of doc.images ?? []) {
    if (typeof img?.name !== "string" || !(img.newName || img.newTag || img.digest)) {
      problem(rel(path), "an image entry names the image and its new name, tag or digest");
    }
    k.images.push(img);
  }
  return k;
}

// The objects a kustomization puts out before its own patches: its resources, its bases'
// output and its components' resources.
function objectsOf(k) {
  const out = [];
  for (const r of k.resources) out.push(...(r.dir ? objectsOf(kustomization(r.dir)) : docsOf(r.file)));
  for (const c of k.components) out.push(...objectsOf(c));
  return out;
}

const anchored = (pattern, value) => new RegExp(`^(?:${pattern})$`).test(value ?? "");
function targets(target, obj) {
  const [group, version] = obj.apiVersion?.includes("/") ? obj.apiVersion.split("/") : ["", obj.apiVersion];
  return (target.group === undefined || anchored(target.group, group)) &&
    (target.version === undefined || anchored(target.version, version)) &&
    (target.kind === undefined || anchored(target.kind, obj.kind)) &&
    (target.name === undefined || anchored(target.name, obj.metadata?.name));
}

// Each patch, of the kustomization itself or of its components, lands on an object it has.
function checkPatches(k) {
  const objects = objectsOf(k);
  const patched = [];
  for (const owner of [k, ...k.components]) {
    for (const p of owner.patches) {
      for (const doc of docsOf(p.file)) {
        const target = p.target ?? { kind: doc.kind, name: doc.metadata?.name };
        const hits = objects.filter((o) => targets(target, o));
        if (!hits.length) {
          problem(rel(k.path), `patch ${rel(p.file)} matches no object (${JSON.stringify(target)})`);
        }
        patched.push({ doc, hits });
      }
    }
  }
  return patched;
}

// ---- The relay's options ----------------------------------------------------------------

// The relay reads some options from the environment too: none of those may leak in.
const env = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
  !/^(BRIMLET_|NOTIFICATION_URL|CREDENTIALS_DIRECTORY$)/.test(k)));

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: "utf8", timeout: 20000, env });
  if (r.error) return { status: -1, out: "", err: String(r.error.message) };
  return { status: r.status, out: r.stdout, err: r.stderr };
}

const relayHelp = run(relayBin, ["--help"]);
const relayOptions = new Set([...`${relayHelp.out}${relayHelp.err}`.matchAll(/^ {2}-([a-z][a-z0-9-]*)/gm)].map((m) => m[1]));
if (relayHelp.status !== 0 || relayOptions.size === 0) problem(relayBin, "--help names no options");

const optionName = (token) => /^--?([a-z][a-z0-9-]*)(=.*)?$/.exec(token)?.[1];

// Every option is in the relay's --help, and the relay takes them all (parsed with --version
// first, which ends the run once the options are read, so that nothing is started).
function checkRelayArgs(where, args) {
  for (const token of args) {
    const name = optionName(token);
    if (name && !relayOptions.has(name)) problem(where, `the relay has no option --${name}`);
  }
  const r = run(relayBin, ["--version", ...args]);
  if (r.status !== 0) problem(where, `the relay refuses ${JSON.stringify(args.join(" "))}: ${(r.err || r.out).split("\n")[0]}`);
}

const argOf = (args, name) => {
  for (let i = 0; i < args.length; i++) {
    if (optionName(args[i]) !== name) continue;
    const eq = args[i].indexOf("=");
    return eq >= 0 ? args[i].slice(eq + 1) : args[i + 1];
  }
  return undefined;
};

function seconds(duration) {
  const m = /^(\d+(?:\.\d+)?)(ms|s|m|h)$/.exec(duration ?? "");
  if (!m) return NaN;
  return Number(m[1]) * { ms: 0.001, s: 1, m: 60, h: 3600 }[m[2]];
}

// ---- The relay's pod --------------------------------------------------------------------

function checkPod(where, template) {
  const podSpec = template?.spec ?? {};
  const podSecurity = podSpec.securityContext ?? {};
  if (podSpec.automountServiceAccountToken !== false) problem(where, "automountServiceAccountToken must be false");
  if (!(podSpec.topologySpreadConstraints ?? []).some((c) => c.topologyKey === "kubernetes.io/hostname")) {
    problem(where, "no topologySpreadConstraints over kubernetes.io/hostname");
  }
  for (const c of podSpec.containers ?? []) {
    const at = `${where} container ${c.name}`;
    const sc = c.securityContext ?? {};
    const either = (key) => sc[key] ?? podSecurity[key];
    if (either("runAsNonRoot") !== true) problem(at, "runAsNonRoot must be true");
    if (!(Number.isInteger(either("runAsUser")) && either("runAsUser") > 0)) problem(at, "runAsUser must be a fixed uid other than 0");
    if (either("seccompProfile")?.type !== "RuntimeDefault") problem(at, "seccompProfile must be RuntimeDefault");
    if (sc.readOnlyRootFilesystem !== true) problem(at, "readOnlyRootFilesystem must be true");
    if (sc.allowPrivilegeEscalation !== false) problem(at, "allowPrivilegeEscalation must be false");
    if (!(sc.capabilities?.drop ?? []).includes("ALL")) problem(at, "capabilities must drop ALL");
    for (const [kind, key] of [["requests", "cpu"], ["requests", "memory"], ["limits", "cpu"], ["limits", "memory"]]) {
      if (c.resources?.[kind]?.[key] === undefined) problem(at, `no resources.${kind}.${key}`);
    }
    if (c.imagePullPolicy !== "IfNotPresent") problem(at, "imagePullPolicy must be IfNotPresent (a locally built image is never pulled)");
    for (const probe of ["livenessProbe", "readinessProbe", "startupProbe"]) {
      if (c[probe]?.tcpSocket) problem(at, `${probe} is a TCP probe: each one is a dropped connection and an error line in the log`);
    }
    const args = [...(c.command ?? []), ...(c.args ?? [])];
    checkRelayArgs(at, c.args ?? []);
    const drain = argOf(args, "drain");
    const metrics = argOf(args, "metrics-addr");
    if (!drain) problem(at, "no --drain");
    else if (!(seconds(drain) < (podSpec.terminationGracePeriodSeconds ?? 30))) {
      problem(at, `--drain ${drain} is not shorter than terminationGracePeriodSeconds ${podSpec.terminationGracePeriodSeconds ?? 30}`);
    }
    if (!metrics) problem(at, "no --metrics-addr");
    if (!argOf(args, "allow") && !argOf(args, "users")) problem(at, "neither --allow nor --users: any pod could send");
    const metricsPort = Number(/:(\d+)$/.exec(metrics ?? "")?.[1]);
    for (const probe of ["livenessProbe", "readinessProbe"]) {
      const get = c[probe]?.httpGet;
      if (!get) {
        problem(at, `no httpGet ${probe}`);
        continue;
      }
      const port = typeof get.port === "string" ? c.ports?.find((p) => p.name === get.port)?.containerPort : get.port;
      if (get.path !== "/healthz" || port !== metricsPort) problem(at, `${probe} must get /healthz on the --metrics-addr port ${metricsPort}`);
    }
  }
}

const workloadKinds = new Set(["Deployment", "StatefulSet"]);
const selects = (selector, labels) => Object.entries(selector ?? {}).every(([k, v]) => labels?.[k] === v) && Object.keys(selector ?? {}).length > 0;

// What an overlay puts out around its workload: the disruption budget, the LAN Service, the
// network policy, and for a StatefulSet a spool on a volume of each replica.
function checkOverlay(where, objects) {
  const workloads = objects.filter((o) => workloadKinds.has(o.kind));
  if (workloads.length !== 1) problem(where, `${workloads.length} workloads; one Deployment or StatefulSet expected`);
  for (const w of workloads) {
    const labels = w.spec?.template?.metadata?.labels;
    const has = (kind, pick, extra = () => true) => objects.some((o) => o.kind === kind && selects(pick(o), labels) && extra(o));
    if (!has("PodDisruptionBudget", (o) => o.spec?.selector?.matchLabels)) problem(where, `no PodDisruptionBudget for ${nameOf(w)}`);
    if (!has("NetworkPolicy", (o) => o.spec?.podSelector?.matchLabels)) problem(where, `no NetworkPolicy for ${nameOf(w)}`);
    if (!has("Service", (o) => o.spec?.selector, (o) => o.spec.type === "LoadBalancer" && o.spec.externalTrafficPolicy === "Local")) {
      problem(where, `no LoadBalancer Service with externalTrafficPolicy Local for ${nameOf(w)}`);
    }
    if (w.kind === "StatefulSet") {
      const claims = (w.spec?.volumeClaimTemplates ?? []).map((t) => t.metadata?.name);
      const relay = (w.spec?.template?.spec?.containers ?? [])[0] ?? {};
      const dir = relay.env?.find((e) => e.name === "BRIMLET_SPOOL")?.value ?? argOf(relay.args ?? [], "spool");
      const mount = (relay.volumeMounts ?? []).find((m) => m.mountPath === dir);
      if (!dir || !mount || !claims.includes(mount.name)) problem(where, `${nameOf(w)}: the spool is not on a volume of each replica`);
    }
  }
}

// ---- Files beside the manifests ---------------------------------------------------------

// Words of a command line as systemd and a shell split them: quotes kept together.
const words = (line) => [...line.matchAll(/"([^"]*)"|'([^']*)'|(\S+)/g)].map((m) => m[1] ?? m[2] ?? m[3]);

function checkSystemd() {
  const dir = join(packaging, "systemd");
  const unitPath = join(dir, "brimlet.service");
  const defaultsPath = join(dir, "brimlet.default");
  if (!existsSync(unitPath) || !existsSync(defaultsPath)) {
    problem(rel(dir), "brimlet.service and brimlet.default expected");
    return;
  }
  // Each BRIMLET_OPTS of the defaults file, the commented examples too, and none.
  const examples = [""];
  for (const line of readFileSync(defaultsPath, "utf8").split("\n")) {
    const m = /^#?\s*BRIMLET_OPTS=(.*)$/.exec(line);
    if (m) examples.push(words(m[1]).join(" "));
  }
  if (examples.length < 2) problem(rel(defaultsPath), "no BRIMLET_OPTS example");
  const unit = readFileSync(unitPath, "utf8");
  if (!/^EnvironmentFile=-\/etc\/default\/brimlet$/m.test(unit)) problem(rel(unitPath), "no EnvironmentFile=-/etc/default/brimlet");
  const starts = [...unit.matchAll(/^ExecStart=(.*)$/gm)].map((m) => m[1]);
  if (starts.length !== 1) problem(rel(unitPath), "one ExecStart= expected");
  for (const start of starts) {
    const [, ...args] = words(start);
    if (!args.includes("$BRIMLET_OPTS")) problem(rel(unitPath), "ExecStart= does not pass $BRIMLET_OPTS");
    for (const example of examples) {
      const full = args.flatMap((a) => (a === "$BRIMLET_OPTS" ? words(example) : [a]));
      checkRelayArgs(`${rel(unitPath)} with BRIMLET_OPTS="${example}"`, full);
    }
  }
}

// The exec form of ENTRYPOINT and CMD, and the HEALTHCHECK's command.
function checkContainerfile() {
  const path = join(packaging, "container", "Containerfile");
  if (!existsSync(path)) {
    problem(rel(path), "no such file");
    return;
  }
  const text = readFileSync(path, "utf8").replace(/\\\n/g, " ");
  // The last stage is the image.
  const image = text.split(/^FROM /m).at(-1);
  const exec = (instruction) => {
    const m = new RegExp(`^${instruction}\\s+(\\[.*\\])\\s*$`, "m").exec(image);
    if (!m) return null;
    try {
      return JSON.parse(m[1]);
    } catch {
      problem(rel(path), `${instruction} is not a JSON array`);
      return [];
    }
  };
  const entrypoint = exec("ENTRYPOINT");
  const cmd = exec("CMD") ?? [];
  if (!entrypoint || !/brimlet-relay$/.test(entrypoint[0] ?? "")) {
    problem(rel(path), "ENTRYPOINT is not the relay in exec form");
  } else {
    checkRelayArgs(`${rel(path)} ENTRYPOINT and CMD`, [...entrypoint.slice(1), ...cmd]);
  }
  const health = /^HEALTHCHECK\s.*\bCMD\s+(\[.*\])\s*$/m.exec(image);
  if (!health) {
    problem(rel(path), "no HEALTHCHECK in exec form");
  } else {
    const [program, verb] = JSON.parse(health[1]);
    const usage = run(cliBin, ["--help"]).out;
    if (!/brimlet$/.test(program) || !new RegExp(`^ {2}brimlet ${verb}\\b`, "m").test(usage)) {
      problem(rel(path), `HEALTHCHECK runs ${program} ${verb}, which brimlet --help does not list`);
    }
  }
  const user = /^USER\s+(\S+)/m.exec(image)?.[1] ?? "0";
  if (/^(0|root)(:|$)/.test(user)) problem(rel(path), "the image runs as root");
}

// ---- Run ----------------------------------------------------------------------------------

// KUBECTL=/nonexistent checks as on a machine without it.
const kubectlBin = process.env.KUBECTL || "kubectl";
const kubectl = spawnSync(kubectlBin, ["kustomize", "--help"], { stdio: "ignore" }).status === 0;

const overlayDirs = yamlFilesUnder(kubeDir).filter((p) => basename(p) === "kustomization.yaml").map((p) => dirname(p));
for (const dir of overlayDirs) kustomization(dir);
const asResource = new Set([...kustomizations.values()].flatMap((k) => [...k.resources.filter((r) => r.dir).map((r) => r.dir), ...k.components.map((c) => c.dir)]));
const tops = overlayDirs.filter((d) => !asResource.has(d) && kustomizations.get(d).kind === "Kustomization");
if (!tops.length) problem(rel(kubeDir), "no overlay");

for (const path of yamlFilesUnder(kubeDir)) {
  if (!used.has(path)) problem(rel(path), "no kustomization uses this file");
  if (basename(path) === "kustomization.yaml") continue;
  for (const obj of docsOf(path)) await validateObject(rel(path), obj, { partial: patchFiles.has(path) });
}

for (const dir of tops) {
  const k = kustomization(dir);
  const where = rel(dir);
  const patched = checkPatches(k);
  if (kubectl) {
    const r = run(kubectlBin, ["kustomize", dir]);
    if (r.status !== 0) {
      problem(where, `kubectl kustomize: ${r.err.trim()}`);
      continue;
    }
    const objects = parseAllDocuments(r.out, yamlOptions).map((d) => d.toJS()).filter(Boolean);
    for (const obj of objects) await validateObject(`${where} (rendered)`, obj);
    checkOverlay(`${where} (rendered)`, objects);
    for (const w of objects.filter((o) => workloadKinds.has(o.kind))) {
      checkPod(`${where} (rendered) ${nameOf(w)}`, w.spec?.template);
      for (const c of w.spec?.template?.spec?.containers ?? []) {
        if (c.image === "brimlet" || !c.image) problem(`${where} (rendered) ${nameOf(w)}`, "the image placeholder was not replaced (images:)");
      }
    }
  } else {
    // Unrendered: the pod is where the workload's patches hold it, else in the workload.
    const objects = objectsOf(k);
    checkOverlay(where, objects);
    for (const w of objects.filter((o) => workloadKinds.has(o.kind))) {
      const patches = patched.filter((p) => p.hits.includes(w) && p.doc.spec?.template?.spec?.containers);
      for (const source of patches.length ? patches.map((p) => p.doc) : [w]) {
        checkPod(`${where} ${nameOf(w)} (from ${nameOf(source)})`, source.spec?.template);
      }
    }
  }
}

checkSystemd();
checkContainerfile();

console.log(kubectl ? `overlays rendered with kubectl kustomize: ${tops.map(rel).join(", ")}`
  : `kubectl not found: overlays checked file by file, unrendered: ${tops.map(rel).join(", ")}`);
console.log(`relay options known: ${relayOptions.size}; Kubernetes files: ${yamlFilesUnder(kubeDir).length}`);
if (problems.length) {
  for (const p of problems) console.error(`FAIL ${p}`);
  process.exit(1);
}
console.log("manifests, unit and Containerfile: ok");
