"""Walks the configuration table of atspi_config_table through AT-SPI, as Orca sees it: every
row's New Value editor and Set button must be reachable below the table and named for the
row's setting. Exit status 0 when they are, 1 with what was found otherwise."""
import sys
import time

import pyatspi

APP_NAME = "atspi_config_table"
TIMEOUT_S = 30


def descendants(node, depth=0):
    if node is None or depth > 12:
        return
    yield node, depth
    for i in range(node.childCount):
        yield from descendants(node.getChildAtIndex(i), depth + 1)


def find_table():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != APP_NAME:
            continue
        for node, _ in descendants(app):
            if node.getRole() == pyatspi.ROLE_TABLE and node.queryTable().nRows > 0:
                return node
    return None


def main():
    deadline = time.monotonic() + TIMEOUT_S
    table = None
    while table is None and time.monotonic() < deadline:
        try:
            table = find_table()
        except Exception as error:  # the application may still be registering
            print("waiting:", error)
        if table is None:
            time.sleep(0.3)
    if table is None:
        print(f"no table with rows in {APP_NAME} within {TIMEOUT_S} s")
        return 1

    rows = table.queryTable().nRows
    settings = [table.queryTable().getAccessibleAt(row, 0).name for row in range(rows)]
    found = [(node.getRoleName(), node.name, node.description) for node, depth in descendants(table) if depth > 0]
    # The controls themselves, not cells that might merely repeat their names. A combo box is
    # named by its current text on this bridge: its description says the setting.
    names = {name for role, name, _ in found if role != "table cell"}
    names |= {description.split(", one of: ")[0] for role, _, description in found if role == "combo box"}
    expected = []
    for setting in settings:
        expected += [f"New value for {setting}", f"Set {setting}"]
    missing = [name for name in expected if name not in names]
    print("settings:", settings)
    for role, name, description in found:
        if name or description:
            print(f"  {role}: {name}" + (f" ({description})" if description else ""))
    if not settings or any(not s for s in settings) or missing:
        print("not reachable through AT-SPI:", missing)
        return 1
    headers = [table.queryTable().getColumnHeader(column) for column in range(table.queryTable().nColumns)]
    header_names = [header.name if header else None for header in headers]
    print("column headers:", header_names)
    if header_names != ["Setting", "Current Value", "New Value", "Action"]:
        print("the columns' headers are not announced")
        return 1
    # Reached from their cells: each cell of the two columns holds its control.
    for row in range(rows):
        for column in (2, 3):
            cell = table.queryTable().getAccessibleAt(row, column)
            if cell is None or cell.childCount != 1 or not cell.getChildAtIndex(0).name:
                print(f"cell ({row}, {column}) does not hold a named control")
                return 1
    # Heard alone, each editor says what it takes: a range, its choices, or why it is unavailable.
    for row in range(rows):
        editor = table.queryTable().getAccessibleAt(row, 2).getChildAtIndex(0)
        says = editor.description
        if editor.getRoleName() == "combo box":
            says = says.split(", one of: ", 1)[1] if ", one of: " in says else ""
        if not says:
            print(f"the editor of {settings[row]} does not say what it takes: {editor.description!r}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
