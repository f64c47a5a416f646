"""Reading built Windows images with pefile."""

import pathlib
import struct

import pefile

RT_ICON = 3
RT_GROUP_ICON = 14


# The tables the checks read: the imports, ordinary and delay-loaded, and
# the resources (the version block among them).
CHECKED_TABLES = ("IMAGE_DIRECTORY_ENTRY_IMPORT", "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT",
                  "IMAGE_DIRECTORY_ENTRY_RESOURCE")


def read(path=None, data=None):
    """The image at |path| (or in |data|) as a pefile.PE, its headers,
    sections and the tables the checks read parsed, and no other: a
    release reads its programs several times. The file is read whole and
    closed at once: an image pefile maps keeps its file open, and a network
    share refuses to move a folder that holds an open file."""
    if data is None:
        data = pathlib.Path(path).read_bytes()
    image = pefile.PE(data=data, fast_load=True)
    image.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY[table] for table in CHECKED_TABLES])
    return image


def resources(image):
    """Every resource of a pefile.PE, in the image's order:
    {(type, name, language): bytes}, a type or name given by number as int."""
    found = {}
    if not hasattr(image, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for kind in image.DIRECTORY_ENTRY_RESOURCE.entries:
        for named in kind.directory.entries:
            for language in named.directory.entries:
                data = language.data.struct
                key = (str(kind.name) if kind.name is not None else kind.id,
                       str(named.name) if named.name is not None else named.id, language.id)
                found[key] = image.get_data(data.OffsetToData, data.Size)
    return found


def resource_tree_problem(image):
    """Why the resource tree of a pefile.PE was not read whole, or None:
    pefile stops reading a directory at an entry that leads back to one
    it is in (a loop), and leaves the rest of it out, saying nothing."""
    def walk(directory, level):
        declared = directory.struct.NumberOfNamedEntries + directory.struct.NumberOfIdEntries
        if len(directory.entries) != declared:
            return "a directory of %d entries at level %d was read as %d (a loop, or entries it cannot reach)" % (
                declared, level, len(directory.entries))
        for entry in directory.entries:
            below = getattr(entry, "directory", None)
            if level < 2 and below is None or level == 2 and not hasattr(entry, "data"):
                return "an entry at level %d is not what that level holds" % level
            problem = walk(below, level + 1) if level < 2 else None
            if problem:
                return problem
        return None
    tree = getattr(image, "DIRECTORY_ENTRY_RESOURCE", None)
    return walk(tree, 0) if tree is not None else None


X86_64 = 0x8664


def machine(path):
    """The machine the image at |path| is built for (X86_64, or 0x14C for
    i386), from its headers alone: a launcher may carry megabytes."""
    with open(path, "rb") as image:
        headers = image.read(4096)
    (pe_header,) = struct.unpack_from("<I", headers, 0x3C)
    (built_for,) = struct.unpack_from("<H", headers, pe_header + 4)
    return built_for


def address_range(path):
    """Where the image at |path| lies in memory when loaded at its preferred
    base: (first address, address after the last)."""
    image = pefile.PE(data=pathlib.Path(path).read_bytes(), fast_load=True)
    return image.OPTIONAL_HEADER.ImageBase, image.OPTIONAL_HEADER.ImageBase + image.OPTIONAL_HEADER.SizeOfImage


def packages(image):
    """The PKG resources of a pefile.PE: {name: bytes}."""
    return {name: data for (kind, name, _), data in resources(image).items() if kind == "PKG"}


def carried_packages(path):
    """The PKG resources of the image at |path|: {name: bytes}."""
    return packages(read(path))


def icon_group_entries(image):
    """The first icon group of |image|, as Explorer picks it: (its type,
    [(width, height, colours, reserved, planes, bit count, the image's
    bytes or None)]), or None when there is none."""
    found = resources(image)
    groups = [key for key in found if key[0] == RT_GROUP_ICON]
    if not groups:
        return None
    group = found[groups[0]]
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    icons = {name: data for (resource, name, _), data in found.items() if resource == RT_ICON}
    entries = []
    for index in range(count):
        fields = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
        entries.append(fields[:6] + (icons.get(fields[7]),))
    return kind, entries


def first_icon_group(image):
    """The images of the first icon group: a list of (width, height, bit
    count, bytes), or None when there is none."""
    group = icon_group_entries(image)
    return [(width, height, bits, data) for width, height, _, _, _, bits, data in group[1]] if group else None


def icon_file_images(path):
    """The images of an .ico file, in the same form as first_icon_group."""
    data = pathlib.Path(path).read_bytes()
    _, _, count = struct.unpack_from("<HHH", data, 0)
    images = []
    for index in range(count):
        width, height, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        images.append((width, height, bits, data[offset:offset + size]))
    return images


def version_block(image):
    """The version block: (file version, product version, {key: text})."""
    if not hasattr(image, "VS_FIXEDFILEINFO"):
        return None
    fixed = image.VS_FIXEDFILEINFO[0]

    def numbers(high, low):
        return "%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
    texts = {}
    for info in image.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            texts.update({key.decode(): value.decode("utf-8") for key, value in table.entries.items()})
    return (numbers(fixed.FileVersionMS, fixed.FileVersionLS), numbers(fixed.ProductVersionMS,
                                                                      fixed.ProductVersionLS), texts)


def resource_section_size(path):
    """Bytes the resource section takes in the file at |path|."""
    image = pefile.PE(data=pathlib.Path(path).read_bytes(), fast_load=True)
    return sum(section.SizeOfRawData for section in image.sections if section.Name.rstrip(b"\0") == b".rsrc")


def size_overhead(launcher, empty):
    """What the launcher's code adds to an empty program: {name: bytes}."""
    size = pathlib.Path(launcher).stat().st_size
    carried = resource_section_size(launcher)
    empty_size = pathlib.Path(empty).stat().st_size - resource_section_size(empty)
    return {"launcher": size, "resources": carried, "empty": empty_size,
            "overhead": size - carried - empty_size}


def icon_file(image):
    """The .ico file of the first icon group of |image|, as a resource
    compiler turns it back into the same group: its entries as the group
    holds them, each image after the entries, in their order; or None."""
    group = icon_group_entries(image)
    if group is None:
        return None
    kind, found = group
    entries, images = [], []
    offset = 6 + 16 * len(found)
    for width, height, colors, reserved, planes, bits, data in found:
        data = data or b""
        entries.append(struct.pack("<BBBBHHII", width, height, colors, reserved, planes, bits, len(data), offset))
        images.append(data)
        offset += len(data)
    return struct.pack("<HHH", 0, kind, len(found)) + b"".join(entries) + b"".join(images)


RESOURCE_TYPES = {RT_ICON: "RT_ICON", RT_GROUP_ICON: "RT_GROUP_ICON", 16: "RT_VERSION", 24: "RT_MANIFEST"}
# The fields of a section's header that place it.
SECTION_FIELDS = ("Misc_VirtualSize", "VirtualAddress", "SizeOfRawData", "PointerToRawData", "Characteristics")


def _value(value):
    return "0x%x" % value if isinstance(value, int) else repr(value)


def _bytes_differing(first, second):
    """'N bytes differ, the first at offset X' of two byte strings."""
    count = sum(1 for a, b in zip(first, second) if a != b) + abs(len(first) - len(second))
    at = next((index for index, (a, b) in enumerate(zip(first, second)) if a != b), min(len(first), len(second)))
    return "%d byte%s, the first at offset 0x%x" % (count, " differs" if count == 1 else "s differ", at)


def differences(shipped, rebuilt):
    """Where the image |rebuilt| (bytes) differs from |shipped|, in a
    Windows program's terms: header fields, data directories, sections,
    resources by type and name, and what follows the sections (the
    signature); the first byte that differs when none of these names it.
    An empty list only when they are byte for byte the same."""
    if shipped == rebuilt:
        return []
    try:
        ours, theirs = read(data=shipped), read(data=rebuilt)
    except pefile.PEFormatError as error:
        return ["one of them is not a Windows program: %s" % error]
    found = []
    for header in ("DOS_HEADER", "FILE_HEADER", "OPTIONAL_HEADER"):
        mine, other = getattr(ours, header).dump_dict(), getattr(theirs, header).dump_dict()
        for field in mine:
            if field != "Structure" and mine[field]["Value"] != other.get(field, {}).get("Value"):
                found.append("header field %s.%s: %s shipped, %s rebuilt" % (
                    header, field, _value(mine[field]["Value"]), _value(other.get(field, {}).get("Value"))))
    for mine, other in zip(ours.OPTIONAL_HEADER.DATA_DIRECTORY, theirs.OPTIONAL_HEADER.DATA_DIRECTORY):
        if (mine.VirtualAddress, mine.Size) != (other.VirtualAddress, other.Size):
            found.append("data directory %s: 0x%x, %d bytes shipped; 0x%x, %d bytes rebuilt" % (
                mine.name, mine.VirtualAddress, mine.Size, other.VirtualAddress, other.Size))

    def sections(image):
        return {section.Name.rstrip(b"\0").decode(errors="replace"): section for section in image.sections}
    mine, other = sections(ours), sections(theirs)
    for name in list(mine) + [name for name in other if name not in mine]:
        if name not in other or name not in mine:
            found.append("section %s is only in the %s program" % (name, "shipped" if name in mine else "rebuilt"))
            continue
        for field in SECTION_FIELDS:
            if getattr(mine[name], field) != getattr(other[name], field):
                found.append("section %s: its header's %s is 0x%x shipped, 0x%x rebuilt" % (
                    name, field, getattr(mine[name], field), getattr(other[name], field)))
        if mine[name].get_data() != other[name].get_data():
            found.append("section %s: %s" % (name, _bytes_differing(mine[name].get_data(), other[name].get_data())))
    mine, other = resources(ours), resources(theirs)
    for key in sorted(set(mine) | set(other), key=str):
        kind, name, language = key
        said = "resource %s %s (language 0x%04x)" % (RESOURCE_TYPES.get(kind, kind), name, language)
        if key not in other or key not in mine:
            found.append("%s is only in the %s program" % (said, "shipped" if key in mine else "rebuilt"))
        elif mine[key] != other[key]:
            found.append("%s: %d bytes shipped, %d rebuilt, %s" % (said, len(mine[key]), len(other[key]),
                                                                   _bytes_differing(mine[key], other[key])))

    def after_sections(image, data):
        return data[max([section.PointerToRawData + section.SizeOfRawData for section in image.sections] or [0]):]
    if after_sections(ours, shipped) != after_sections(theirs, rebuilt):
        found.append("what follows the sections (the signature): %s" % _bytes_differing(
            after_sections(ours, shipped), after_sections(theirs, rebuilt)))
    if not found:
        found.append("the file: %s" % _bytes_differing(shipped, rebuilt))
    return found
