#!/usr/bin/python3
"""Checks TarvonEventLogMessages.dll as a file: headers, exports, imports and every resource.

Usage: check_dll.py --dll FILE --resources-dir DIR --version A.B.C.D --import-lib-dir DIR --nm NM
                    CHECK
       check_dll.py --list

Each CHECK is one CTest test. The PE structure comes from pefile (Debian's python3-pefile, for
/usr/bin/python3); the message table, the version block and the type library are decoded here
from their published layouts, so that the bytes the DLL carries are checked field by field.
"""

import argparse
import collections
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zlib
from pathlib import Path

import pefile

from checks import expect, expect_equal, parse_arguments, run_check

LANG_EN_US = 0x0409

RT_MESSAGETABLE = 11
RT_VERSION = 16
RT_MANIFEST = 24

# (type, name) of every resource the DLL carries; each has exactly one language, 1033.
EXPECTED_RESOURCES = {
    (RT_MESSAGETABLE, 1),
    ("REGISTRY", 101),
    ("TYPELIB", 1),
    (RT_VERSION, 1),
    (RT_MANIFEST, 2),
}

# Lower-case names of the DLLs the library may import from: Windows system DLLs only.
EXPECTED_IMPORT_DLLS = {
    "kernel32.dll",
    "advapi32.dll",
    "user32.dll",
    "ole32.dll",
    "oleaut32.dll",
    "msvcrt.dll",
}


class Dll:
    def __init__(self, path):
        self.path = Path(path)
        self.pe = pefile.PE(str(self.path), fast_load=False)

    def resources(self):
        """{(type, name): {language: bytes}} with integer or string types and names."""
        directory = getattr(self.pe, "DIRECTORY_ENTRY_RESOURCE", None)
        expect(directory is not None, "the DLL has no resource directory")
        found = {}
        for type_entry in directory.entries:
            for name_entry in type_entry.directory.entries:
                languages = {}
                for language_entry in name_entry.directory.entries:
                    data = language_entry.data.struct
                    languages[language_entry.id] = self.pe.get_data(
                        data.OffsetToData, data.Size
                    )
                found[(entry_key(type_entry), entry_key(name_entry))] = languages
        return found

    def resource(self, type_, name):
        languages = self.resources().get((type_, name))
        expect(languages is not None, f"no resource {type_}:{name}")
        expect(LANG_EN_US in languages, f"resource {type_}:{name} has no language 1033")
        return languages[LANG_EN_US]


def entry_key(entry):
    return str(entry.name) if entry.name is not None else entry.id


# --- Message table ------------------------------------------------------------------------------


def parse_message_table(data):
    """[(low id, high id, [(flags, text bytes)])] of a MESSAGE_RESOURCE_DATA block."""
    expect(len(data) >= 4, "message table shorter than its block count")
    (block_count,) = struct.unpack_from("<I", data, 0)
    expect(4 + 12 * block_count <= len(data), "message table blocks run past its end")
    blocks = []
    for index in range(block_count):
        low, high, offset = struct.unpack_from("<III", data, 4 + 12 * index)
        expect(low <= high, f"block {index}: low id {low} above high id {high}")
        entries = []
        for _ in range(low, high + 1):
            expect(offset + 4 <= len(data), f"block {index}: entry header past the end")
            length, flags = struct.unpack_from("<HH", data, offset)
            expect(4 <= length and offset + length <= len(data), f"block {index}: bad entry")
            raw = data[offset + 4 : offset + length]
            entries.append((flags, raw))
            offset += length
        blocks.append((low, high, entries))
    return blocks


def decode_entry(flags, raw):
    """The text of one entry: UTF-16 for Unicode entries, which end in at least one zero unit."""
    expect(flags == 1, f"entry flags {flags:#x}: not the 16-bit Unicode form")
    text = raw.decode("utf-16-le")
    expect(text.endswith("\0"), f"entry {text!r} is not zero-terminated")
    return text.rstrip("\0")


def look_up_message(blocks, message_id):
    """The text of message_id as a reader of the table finds it, or None."""
    for low, high, entries in blocks:
        if low <= message_id <= high:
            return decode_entry(*entries[message_id - low])
    return None


# --- Version block ------------------------------------------------------------------------------


def align4(offset):
    return (offset + 3) & ~3


VersionNode = collections.namedtuple("VersionNode", "key value value_type children end")


def parse_version_node(data, offset):
    """One node of a version block: its key, value bytes, value type, children and end."""
    expect(offset + 6 <= len(data), "version node header past the end")
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    expect(length >= 6 and end <= len(data), f"version node at {offset}: bad length {length}")
    key_end = offset + 6
    while True:
        expect(key_end + 2 <= end, f"version node at {offset}: key runs past its node")
        if data[key_end : key_end + 2] == b"\0\0":
            break
        key_end += 2
    key = data[offset + 6 : key_end].decode("utf-16-le")
    value_start = align4(key_end + 2)
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[value_start : value_start + value_size]
    expect(value_start + value_size <= end, f"version node {key!r}: value past its node")
    children = []
    child = align4(value_start + value_size)
    while child < end:
        node = parse_version_node(data, child)
        children.append(node)
        child = align4(node.end)
    return VersionNode(key, value, value_type, children, end)


def version_text(value):
    text = value.decode("utf-16-le")
    expect(text.endswith("\0"), f"version string {text!r} is not zero-terminated")
    return text[:-1]


# --- Type library -------------------------------------------------------------------------------

MSFT_HEADER = struct.Struct("<4sIiIIIIIiiIIIIiiiiiiI")
MsftHeader = collections.namedtuple(
    "MsftHeader",
    "magic format_version guid_offset lcid lcid2 var_flags lib_version lib_flags type_count"
    " help_string help_string_context help_context name_count name_chars name_offset help_file"
    " custom_data_offset reserved44 reserved48 dispatch_position import_count",
)
MSFT_SEGMENT = struct.Struct("<iiii")
MSFT_SEGMENT_GUID_TABLE = 5
MSFT_SEGMENT_NAME_TABLE = 7
MSFT_SEGMENT_COUNT = 15
MSFT_HELP_DLL_FLAG = 0x100
SYS_WIN64 = 3


def guid_bytes(text):
    """The 16 bytes of a GUID written as xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx."""
    parts = text.split("-")
    head = struct.pack("<IHH", int(parts[0], 16), int(parts[1], 16), int(parts[2], 16))
    return head + bytes.fromhex(parts[3] + parts[4])


def idl_attributes(idl_path):
    """(uuid, library name) as written in the type library's IDL source."""
    text = idl_path.read_text(encoding="ascii")
    uuid = re.search(r"uuid\(\s*([0-9A-Fa-f-]{36})\s*\)", text)
    name = re.search(r"^\s*library\s+(\w+)", text, re.MULTILINE)
    expect(uuid and name, f"{idl_path}: no uuid or library name")
    return uuid.group(1), name.group(1)


# --- Checks -------------------------------------------------------------------------------------


def check_pe_format(dll, args):
    pe = dll.pe
    cases = [
        ("optional header magic (PE32+)", pe.OPTIONAL_HEADER.Magic, 0x20B),
        ("machine (x64)", pe.FILE_HEADER.Machine, 0x8664),
        ("DLL flag", pe.FILE_HEADER.Characteristics & 0x2000, 0x2000),
        ("executable-image flag", pe.FILE_HEADER.Characteristics & 0x0002, 0x0002),
    ]
    for what, actual, expected in cases:
        expect_equal(actual, expected, what)


# The largest DLL we ship: without dead code and symbols the library is well below it.
MAX_DLL_SIZE = 64 * 1024

IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
# Dynamic base, high-entropy virtual addresses, NX compatible; nothing else.
DLL_CHARACTERISTICS = {"HIGH_ENTROPY_VA": 0x0020, "DYNAMIC_BASE": 0x0040, "NX_COMPAT": 0x0100}


def check_pe_header(dll, args):
    header = dll.pe.OPTIONAL_HEADER
    flags = header.DllCharacteristics
    os_version = (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion)
    subsystem_version = (header.MajorSubsystemVersion, header.MinorSubsystemVersion)
    flags_set = sorted(name for name, bit in DLL_CHARACTERISTICS.items() if flags & bit)
    other_flags = flags & ~sum(DLL_CHARACTERISTICS.values())
    cases = [
        ("operating-system version", os_version, (6, 0)),
        ("subsystem version", subsystem_version, (6, 0)),
        ("subsystem", header.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI),
        ("DLL characteristics", flags_set, sorted(DLL_CHARACTERISTICS)),
        ("other DLL characteristics", hex(other_flags), "0x0"),
        ("link time stamp", dll.pe.FILE_HEADER.TimeDateStamp, 0),
    ]
    for what, actual, expected in cases:
        expect_equal(actual, expected, what)


def check_size(dll, args):
    size = dll.path.stat().st_size
    expect(size <= MAX_DLL_SIZE, f"the DLL has {size} bytes, more than {MAX_DLL_SIZE}")


def section_names(pe):
    """The full names of the sections: names longer than 8 bytes are "/OFFSET" into the string
    table that follows the COFF symbol table."""
    header = pe.FILE_HEADER
    strings = header.PointerToSymbolTable + 18 * header.NumberOfSymbols
    names = []
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode("ascii")
        if name.startswith("/"):
            expect(header.PointerToSymbolTable != 0, f"section {name}: no string table")
            start = strings + int(name[1:])
            end = pe.__data__.find(b"\0", start)
            expect(end >= 0, f"section {name}: name runs past the end")
            name = pe.__data__[start:end].decode("ascii")
        names.append(name)
    return names


def check_stripped_with_debug_link(dll, args):
    names = section_names(dll.pe)
    expect_equal(dll.pe.FILE_HEADER.NumberOfSymbols, 0, "COFF symbols in the DLL")
    expect_equal([name for name in names if name.startswith(".debug")], [], "debug sections")
    expect_equal(names.count(".gnu_debuglink"), 1, ".gnu_debuglink sections")
    link = dll.pe.sections[names.index(".gnu_debuglink")].get_data()
    # The file name, NUL-padded to a 4-byte boundary, then the CRC-32 of the file it names.
    end = link.index(b"\0")
    offset = (end + 4) & ~3
    expect(offset + 4 <= len(link), "the debug link has no checksum")
    file_name = link[:end].decode("ascii")
    expect_equal(file_name, dll.path.name + ".debug", "file named by the debug link")
    debug_file = dll.path.with_name(file_name)
    expect(debug_file.is_file(), f"no symbol file {debug_file} beside the DLL")
    data = debug_file.read_bytes()
    (crc,) = struct.unpack_from("<I", link, offset)
    expect_equal(f"{crc:08x}", f"{zlib.crc32(data):08x}", f"CRC-32 of {file_name}")
    debug_names = section_names(pefile.PE(data=data))
    expect(".debug_info" in debug_names, f"{file_name} has no .debug_info: {debug_names}")


# Imports that only formatted or stream output needs: the library writes none.
FORMATTED_OUTPUT = {"vfprintf", "fprintf", "printf", "fwrite", "fputs", "fputc", "__iob_func"}


def check_lean_link(dll, args):
    """The run-time's verbose terminate handler, its demangler and formatted output stay out."""
    names = {
        entry.name.decode()
        for imports in imports_by_dll(dll).values()
        for entry in imports
        if not entry.import_by_ordinal
    }
    expect_equal(sorted(names & FORMATTED_OUTPUT), [], "formatted-output imports")
    debug_file = dll.path.with_name(dll.path.name + ".debug")
    listing = subprocess.run(
        [args.nm, "--defined-only", str(debug_file)], capture_output=True, text=True, check=False
    )
    expect(listing.returncode == 0, f"{args.nm} {debug_file} failed: {listing.stderr.strip()}")
    symbols = set(re.findall(r"^[0-9a-fA-F]+ \w (\S+)$", listing.stdout, re.MULTILINE))
    expect("DllRegisterServer" in symbols, f"{debug_file} does not define DllRegisterServer")
    linked = sorted(name for name in symbols if re.search(r"demangle|^d_print", name))
    expect_equal(linked, [], "demangler functions linked")


def check_exports(dll, args):
    directory = getattr(dll.pe, "DIRECTORY_ENTRY_EXPORT", None)
    expect(directory is not None, "the DLL has no export directory")
    symbols = directory.symbols
    names = sorted(
        symbol.name.decode() if symbol.name else f"#{symbol.ordinal}" for symbol in symbols
    )
    expect_equal(names, ["DllRegisterServer", "DllUnregisterServer"], "exports")
    expect(all(symbol.forwarder is None for symbol in symbols), "an export is forwarded")
    expect_equal(directory.name.decode(), "TarvonEventLogMessages.dll", "export directory name")


def imports_by_dll(dll):
    """{lower-case DLL name: [import]} over ordinary and delay-load imports."""
    found = {}
    for attribute in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT"):
        for descriptor in getattr(dll.pe, attribute, []):
            found.setdefault(descriptor.dll.decode().lower(), []).extend(descriptor.imports)
    return found


def check_import_dlls(dll, args):
    imported = imports_by_dll(dll)
    expect(not hasattr(dll.pe, "DIRECTORY_ENTRY_DELAY_IMPORT"), "the DLL has delay-load imports")
    runtime = sorted(name for name in imported if re.match(r"lib(gcc|stdc\+\+|winpthread)", name))
    expect_equal(runtime, [], "MinGW runtime DLLs imported")
    expect_equal(sorted(imported), sorted(EXPECTED_IMPORT_DLLS), "imported DLLs")


def check_oleaut32_by_ordinal(dll, args):
    # pefile fills in the names of well-known ordinals itself; the thunk's ordinal flag tells
    # whether the import table holds a name.
    imports = imports_by_dll(dll).get("oleaut32.dll", [])
    entries = [(entry.ordinal, entry.import_by_ordinal) for entry in imports]
    expect_equal(entries, [(277, True)], "OLEAUT32 imports as (ordinal, by ordinal)")


def import_library_exports(args, dll_name):
    """The functions the toolchain's import library of dll_name says the DLL exports by name.

    Only the archive's import entries (nm type I) count: its defined __imp_ pointers (type D)
    belong to the toolchain's own stand-ins for functions the DLL lacks, which are linked in
    statically and never appear in an import table.
    """
    stem = dll_name.lower().removesuffix(".dll")
    archive = args.import_lib_dir / f"lib{stem}.a"
    expect(archive.is_file(), f"no import library {archive} for {dll_name}")
    listing = subprocess.run(
        [args.nm, "--defined-only", str(archive)],
        capture_output=True,
        text=True,
        check=False,
    )
    expect(listing.returncode == 0, f"{args.nm} {archive} failed: {listing.stderr.strip()}")
    found = re.findall(r"^[0-9a-fA-F]+ I __imp_(\S+)$", listing.stdout, re.MULTILINE)
    expect(found, f"{archive} lists no imports")
    return set(found)


# The one import by ordinal: VarUI4FromStr, which OLEAUT32 exports as 277.
ALLOWED_ORDINAL_IMPORTS = {("oleaut32.dll", 277)}


def check_imports_exported(dll, args):
    missing = []
    for dll_name, imports in sorted(imports_by_dll(dll).items()):
        exported = None
        for entry in imports:
            if entry.import_by_ordinal:
                expect(
                    (dll_name, entry.ordinal) in ALLOWED_ORDINAL_IMPORTS,
                    f"{dll_name} ordinal {entry.ordinal} imported",
                )
                continue
            if exported is None:
                exported = import_library_exports(args, dll_name)
            if entry.name.decode() not in exported:
                missing.append(f"{dll_name}!{entry.name.decode()}")
    expect_equal(missing, [], "imports that the system DLLs do not export")


def check_no_delete_key_ex(dll, args):
    names = [
        (dll_name, entry.name.decode())
        for dll_name, imports in imports_by_dll(dll).items()
        for entry in imports
        if not entry.import_by_ordinal
    ]
    found = [pair for pair in names if pair[1] == "RegDeleteKeyExW"]
    expect_equal(found, [], "RegDeleteKeyExW imports")
    # The negative check only means something if names are being read at all.
    expect(("advapi32.dll", "RegOpenKeyExW") in names, "RegOpenKeyExW not among the named imports")


def check_resource_directory(dll, args):
    resources = dll.resources()
    expect_equal(set(resources), EXPECTED_RESOURCES, "resources (type, name)")
    for key, languages in sorted(resources.items(), key=str):
        expect_equal(sorted(languages), [LANG_EN_US], f"languages of resource {key[0]}:{key[1]}")


def check_registration_script(dll, args):
    source = (args.resources_dir / "event_source.regscript").read_bytes()
    expect_equal(len(source), 392, "length of resources/event_source.regscript")
    data = dll.resource("REGISTRY", 101)
    expect_equal(len(data), len(source), "length of REGISTRY 101")
    expect(data == source, "REGISTRY 101 differs from resources/event_source.regscript")


def check_manifest(dll, args):
    source = (args.resources_dir / "TarvonEventLogMessages.manifest").read_bytes()
    data = dll.resource(RT_MANIFEST, 2)
    expect_equal(len(data), 381, "length of manifest 2")
    expect(data == source, "manifest 2 differs from resources/TarvonEventLogMessages.manifest")
    expect(data.endswith(b"\r\n"), "the manifest does not end with CR LF")
    expect_equal(data.count(b"\n"), data.count(b"\r\n"), "line feeds without a carriage return")

    asm1 = "{urn:schemas-microsoft-com:asm.v1}"
    asm3 = "{urn:schemas-microsoft-com:asm.v3}"
    root = ElementTree.fromstring(data.decode("utf-8"))
    expect_equal(root.tag, f"{asm1}assembly", "root element")
    expect_equal(root.get("manifestVersion"), "1.0", "manifestVersion")
    expect_equal([child.tag for child in root], [f"{asm3}trustInfo"], "children of the assembly")
    path = [f"{asm3}security", f"{asm3}requestedPrivileges", f"{asm3}requestedExecutionLevel"]
    levels = root.findall("/".join([f"{asm3}trustInfo"] + path))
    expect_equal(len(levels), 1, "requestedExecutionLevel elements")
    expect_equal(
        dict(levels[0].attrib), {"level": "asInvoker", "uiAccess": "false"}, "execution level"
    )


# Texts before the closing CR LF; None: no such message.
EXPECTED_MESSAGES = [
    (0, "%1"),
    (1, "Service State Event"),
    (2, "Configuration Files"),
    (3, "Static LIB Event"),
    (4, None),
    (15, None),
    (16, "%1"),
    (17, "%1"),
    (18, "%1"),
    (19, "%1"),
    (20, "%1"),
    (21, None),
]


def check_message_table(dll, args):
    blocks = parse_message_table(dll.resource(RT_MESSAGETABLE, 1))
    expect_equal([(low, high) for low, high, _ in blocks], [(0, 3), (16, 20)], "message blocks")
    for message_id, text in EXPECTED_MESSAGES:
        expected = None if text is None else text + "\r\n"
        expect_equal(look_up_message(blocks, message_id), expected, f"message {message_id}")


def check_version_block(dll, args):
    numbers = [int(part) for part in args.version.split(".")]
    expect_equal(len(numbers), 4, "parts of the version number")
    version_ms = numbers[0] << 16 | numbers[1]
    version_ls = numbers[2] << 16 | numbers[3]

    root = parse_version_node(dll.resource(RT_VERSION, 1), 0)
    expect_equal(root.key, "VS_VERSION_INFO", "version block key")
    expect_equal(len(root.value), 52, "size of the fixed part")
    fixed = struct.unpack("<13I", root.value)
    cases = [
        ("signature", fixed[0], 0xFEEF04BD),
        ("structure version", fixed[1], 0x00010000),
        ("file version (high)", fixed[2], version_ms),
        ("file version (low)", fixed[3], version_ls),
        ("product version (high)", fixed[4], version_ms),
        ("product version (low)", fixed[5], version_ls),
        ("file flags mask", fixed[6], 0x3F),
        ("file flags", fixed[7], 0),
        ("file OS", fixed[8], 0x00040004),
        ("file type", fixed[9], 2),
        ("file subtype", fixed[10], 0),
        ("file date (high)", fixed[11], 0),
        ("file date (low)", fixed[12], 0),
    ]
    for what, actual, expected in cases:
        expect_equal(actual, expected, what)

    children = [child.key for child in root.children]
    expect_equal(children, ["StringFileInfo", "VarFileInfo"], "version block children")
    tables = root.children[0].children
    expect_equal([table.key for table in tables], ["040904B0"], "string tables")
    strings = [(node.key, version_text(node.value)) for node in tables[0].children]
    values = dict(strings)
    expect_equal(
        [name for name, _ in strings],
        [
            "CompanyName",
            "FileDescription",
            "FileVersion",
            "LegalCopyright",
            "InternalName",
            "OriginalFilename",
            "ProductName",
            "ProductVersion",
        ],
        "string keys in order",
    )
    text_cases = [
        ("FileDescription", "Tarvon Network Service Event Log Messages"),
        ("FileVersion", args.version),
        ("InternalName", "TarvonEventLogMessages.dll"),
        ("OriginalFilename", "TarvonEventLogMessages.dll"),
        ("ProductName", "Tarvon Network Service Event Log Messages"),
        ("ProductVersion", args.version),
    ]
    for name, expected in text_cases:
        expect_equal(values[name], expected, name)
    expect(values["CompanyName"], "CompanyName is empty")
    expect(values["CompanyName"] in values["LegalCopyright"], "the legal notice omits the maker")

    variables = root.children[1].children
    expect_equal(
        [(node.key, node.value) for node in variables],
        [("Translation", struct.pack("<HH", 0x0409, 0x04B0))],
        "VarFileInfo",
    )


def check_type_library(dll, args):
    data = dll.resource("TYPELIB", 1)
    expect(data[:4] == b"MSFT", f"type library starts with {data[:4]!r}, not MSFT")
    expect(len(data) >= MSFT_HEADER.size, "type library shorter than its header")
    header = MsftHeader._make(MSFT_HEADER.unpack_from(data, 0))
    cases = [
        ("format version", header.format_version, 0x00010002),
        ("lcid", header.lcid, LANG_EN_US),
        ("second lcid", header.lcid2, LANG_EN_US),
        ("system kind", header.var_flags & 0xF, SYS_WIN64),
        ("library version (major | minor << 16)", header.lib_version, 1),
        ("library flags", header.lib_flags, 0),
        ("type descriptions", header.type_count, 0),
        ("imported libraries", header.import_count, 0),
        ("help string", header.help_string, -1),
        ("help file", header.help_file, -1),
        ("help context", header.help_context, 0),
    ]
    for what, actual, expected in cases:
        expect_equal(actual, expected, what)

    help_dll = 4 if header.var_flags & MSFT_HELP_DLL_FLAG else 0
    directory = MSFT_HEADER.size + 4 * header.type_count + help_dll
    expect(
        directory + MSFT_SEGMENT_COUNT * MSFT_SEGMENT.size <= len(data),
        "segment directory past the end",
    )

    def segment(index):
        offset, length, _, _ = MSFT_SEGMENT.unpack_from(data, directory + index * MSFT_SEGMENT.size)
        expect(0 <= offset and offset + length <= len(data), f"segment {index} past the end")
        return data[offset : offset + length]

    libid, library_name = idl_attributes(args.resources_dir / "TarvonEventLogMessages.idl")
    guids = segment(MSFT_SEGMENT_GUID_TABLE)
    stored_libid = guids[header.guid_offset : header.guid_offset + 16]
    expect_equal(stored_libid.hex(), guid_bytes(libid).hex(), "LIBID")
    # A name-table entry: type reference, next hash entry, length byte, flags, hash, name.
    names = segment(MSFT_SEGMENT_NAME_TABLE)
    start = header.name_offset
    expect(0 <= start and start + 12 <= len(names), "library name outside the name table")
    name = names[start + 12 : start + 12 + names[start + 8]].decode("ascii")
    expect_equal(name, library_name, "library name")


CHECKS = {
    "pe_format": check_pe_format,
    "pe_header": check_pe_header,
    "size": check_size,
    "stripped_with_debug_link": check_stripped_with_debug_link,
    "lean_link": check_lean_link,
    "exports": check_exports,
    "import_dlls": check_import_dlls,
    "oleaut32_by_ordinal": check_oleaut32_by_ordinal,
    "imports_exported": check_imports_exported,
    "no_delete_key_ex": check_no_delete_key_ex,
    "resource_directory": check_resource_directory,
    "registration_script": check_registration_script,
    "manifest": check_manifest,
    "message_table": check_message_table,
    "version_block": check_version_block,
    "type_library": check_type_library,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dll", type=Path)
    parser.add_argument("--resources-dir", type=Path)
    parser.add_argument("--version")
    parser.add_argument("--import-lib-dir", type=Path, help="the toolchain's import libraries")
    parser.add_argument("--nm", help="the toolchain's nm")
    args = parse_arguments(parser, CHECKS)
    if args is None:
        return 0
    required = (args.dll, args.resources_dir, args.version, args.import_lib_dir, args.nm)
    if not all(required) or not args.check:
        parser.error(
            "--dll, --resources-dir, --version, --import-lib-dir, --nm and a check are required"
        )
    return run_check(
        args.check,
        lambda: CHECKS[args.check](Dll(args.dll), args),
        (pefile.PEFormatError, OSError),
    )


if __name__ == "__main__":
    sys.exit(main())
