// Decodes a profile served by ombrix with pprof-format, a decoder written by others, and
// prints what the end-to-end tests check, as JSON.
//
//   node decode.mjs PROFILE_FILE [NEEDLE...]
//
// For each NEEDLE, "hot" tells how much of the first sample value falls on stacks that hold
// a function whose name contains it.
import { readFileSync } from 'node:fs'
import { gunzipSync } from 'node:zlib'
import { Profile } from 'pprof-format'

const [file, ...needles] = process.argv.slice(2)
let data = readFileSync(file)
if (data[0] === 0x1f && data[1] === 0x8b) data = gunzipSync(data)
const p = Profile.decode(new Uint8Array(data))

const strings = p.stringTable.strings
const str = (i) => strings[Number(i)]
const functions = new Map(p.function.map((f) => [Number(f.id), f]))
const locations = new Map(p.location.map((l) => [Number(l.id), l]))

// Names of a location, innermost inlined function first; null when it does not resolve.
function namesOf (location) {
  if (!location || location.line.length === 0) return null
  const names = []
  for (const line of location.line) {
    const f = functions.get(Number(line.functionId))
    if (!f || !str(f.name)) return null
    names.push(str(f.name))
  }
  return names
}

let unresolvedLocations = 0
for (const l of p.location) if (namesOf(l) === null) unresolvedLocations++

// What a strict reader refuses: ids of 0, ids used twice, and references to ids that do not
// exist. Each problem is described in words, so that a failing test shows it.
const problems = []
function checkIds (kind, items) {
  const seen = new Set()
  for (const item of items) {
    const id = Number(item.id)
    if (id === 0) problems.push(`${kind} with id 0`)
    else if (seen.has(id)) problems.push(`${kind} id ${id} used twice`)
    seen.add(id)
  }
  return seen
}
const mappingIds = checkIds('mapping', p.mapping)
checkIds('location', p.location)
checkIds('function', p.function)
for (const s of p.sample) {
  for (const id of s.locationId) {
    if (!locations.has(Number(id))) problems.push(`sample refers to missing location ${id}`)
  }
}
for (const l of p.location) {
  const m = Number(l.mappingId)
  // Code addresses belong to a mapping; only named frames (tasks) have neither.
  if (m === 0 && Number(l.address) !== 0) problems.push(`location ${l.id} has no mapping`)
  if (m !== 0 && !mappingIds.has(m)) {
    problems.push(`location ${l.id} refers to missing mapping ${m}`)
  }
  for (const line of l.line) {
    if (!functions.has(Number(line.functionId))) {
      problems.push(`location ${l.id} refers to missing function ${line.functionId}`)
    }
  }
}

// A function named by a bare address whose location lies in no mapping is not code: a
// stack walk took some other word for a return address.
const inSomeMapping = (address) => p.mapping.some((m) =>
  BigInt(m.memoryStart) <= address && address < BigInt(m.memoryLimit))
for (const l of p.location) {
  for (const line of l.line) {
    const f = functions.get(Number(line.functionId))
    const name = f ? str(f.name) : ''
    if (/^0x[0-9a-f]+$/.test(name) && !inSomeMapping(BigInt(l.address))) {
      problems.push(`function "${name}" is a bare address outside every mapping`)
    }
  }
}

let badSampleLocations = 0
let valueCountMismatch = 0
let total = 0
const hot = Object.fromEntries(needles.map((n) => [n, 0]))
const flat = new Map()
for (const s of p.sample) {
  if (s.value.length !== p.sampleType.length) valueCountMismatch++
  const v = s.value.length > 0 ? Number(s.value[0]) : 0
  total += v
  const stack = []
  for (const id of s.locationId) {
    const names = namesOf(locations.get(Number(id)))
    if (names === null) badSampleLocations++
    else stack.push(...names)
  }
  for (const n of needles) if (stack.some((name) => name.includes(n))) hot[n] += v
  if (stack.length > 0) flat.set(stack[0], (flat.get(stack[0]) || 0) + v)
}

// A few code addresses with the name the profile gives them, for the symbol route.
const named = []
for (const l of p.location) {
  const names = namesOf(l)
  if (Number(l.address) !== 0 && names !== null && named.length < 200) {
    named.push(['0x' + BigInt(l.address).toString(16), names[names.length - 1]])
  }
}

const vt = (t) => (t ? [str(t.type), str(t.unit)] : null)
console.log(JSON.stringify({
  sampleTypes: p.sampleType.map(vt),
  periodType: vt(p.periodType),
  period: Number(p.period),
  timeNanos: Number(p.timeNanos),
  durationNanos: Number(p.durationNanos),
  defaultSampleType: str(p.defaultSampleType),
  firstStringEmpty: strings.length > 0 && strings[0] === '',
  samples: p.sample.length,
  locations: p.location.length,
  functions: p.function.length,
  mappings: p.mapping.length,
  unresolvedLocations,
  problems,
  badSampleLocations,
  valueCountMismatch,
  total,
  hot,
  named,
  topFunctions: [...flat.entries()].sort((a, b) => b[1] - a[1]).slice(0, 10)
}))
