// The engine's tables of script cases: whole scripts run by the script runner, and blocks
// walked by the key walker, each with the registry before and after. The engine's own tests
// check them against the results written here; the differential test of the two library builds
// runs them through both.
#pragma once

#include <string>

#include "platform/windows/windows_api.h"

namespace testing_support {

using WString = std::basic_string<WCHAR>;

// A whole script, run with the replacement EMPTY defined as "".
struct RunCase {
    const char* name;
    // One line for a key, as its path, or for a value, as path:name=type:data, with @ standing for
    // the default value. A key brings its parents with it: the seed B\Other also makes B, which
    // the tree afterwards lists on a line of its own.
    std::string seed;  // HKEY_CURRENT_USER before the run
    // The cases give it as a u"" literal, so the table compiles only where WCHAR is char16_t.
    WString script;
    // TRUE creates what the script names, FALSE removes it.
    BOOL registerMode;
    HRESULT result;
    // A failed run can leave keys here: what the blocks before the failing one made stays.
    std::string tree;  // HKEY_CURRENT_USER after the run
};

// Roll back works by root block. In FailedBlockIsRolledBack the first block makes A and ends; the
// second makes B, B\C and a value, then fails at D\E, so B goes and A stays. Seeded with B\Other,
// the same block loses C but keeps B, which it only opened. With registerMode FALSE nothing comes
// back: A and B are gone although D\E fails. An empty script succeeds, while a single space is an
// error.
inline const RunCase kRunScriptCases[] = {
    RunCase{"EmptyScript", "", u"", TRUE, S_OK, ""},
    RunCase{"EmptyAfterExpansion", "", u"%EMPTY%", TRUE, S_OK, ""},
    RunCase{"OnlyWhiteSpace", "", u" ", TRUE, DISP_E_EXCEPTION, ""},
    RunCase{"RootNamesIgnoreCase", "", u"hkcu { A } HKEY_CURRENT_USER { B }", TRUE, S_OK, "A\nB\n"},
    RunCase{"UnknownRootName", "", u"HKXX { A }", TRUE, DISP_E_EXCEPTION, ""},
    RunCase{"OpeningTokenMayCarryMore", "", u"HKCU {x A }", TRUE, S_OK, "A\n"},
    RunCase{"RootNameWithoutBlock", "", u"HKCU", TRUE, DISP_E_EXCEPTION, ""},
    RunCase{"RootNameWithoutBrace", "", u"HKCU A }", TRUE, DISP_E_EXCEPTION, ""},
    RunCase{"TwoBlocksAndTrailingSpace", "", u"HKCU\n{\n A\n}\n\nHKCU { B }\r\n\t", TRUE, S_OK,
            "A\nB\n"},
    RunCase{"ReferenceToAnUnknownName", "", u"HKCU { %NONE% }", TRUE, DISP_E_EXCEPTION, ""},
    RunCase{"TrailingTextEndsInAQuote", "", u"HKCU { A } 'x", TRUE, DISP_E_EXCEPTION, "A\n"},
    RunCase{"FailedBlockIsRolledBack", "", u"HKCU { A } HKCU { B { C val v = s 'x' } D\\E }", TRUE,
            DISP_E_EXCEPTION, "A\n"},
    RunCase{"RollBackKeepsWhatItDidNotCreate", "B\\Other\n", u"HKCU { B { C val v = s 'x' } D\\E }",
            TRUE, DISP_E_EXCEPTION, "B\nB\\Other\n"},
    RunCase{"UnregisterIsNotRolledBack", "A\nB\n", u"HKCU { A } HKCU { B D\\E }", FALSE,
            DISP_E_EXCEPTION, ""},
};

// A block, walked below HKEY_CURRENT_USER.
struct WalkCase {
    // Names a case within its own table only: BackslashInKeyName stands in both tables of walks.
    const char* name;
    std::string seed;  // HKEY_CURRENT_USER before the walk
    // Starts at the opening brace, without a root name.
    WString block;
    BOOL registerMode;
    // A syntax error gives DISP_E_EXCEPTION, a value that does not convert DISP_E_TYPEMISMATCH.
    HRESULT result;
    // A failed walk keeps what it did up to the error, since rolling back is not the walker's
    // part: UnterminatedBlock still ends with A and its value x. A value directly below the root
    // has an empty path, as in ":v=sz:x".
    std::string tree;  // HKEY_CURRENT_USER after the walk
};

// A block belongs to the key named last, even with a value in between: in "{ A val v = s 'x' { B }
// }" the value v lands on the root, as it stands outside A's braces, yet B becomes A\B.
// ForceRemove empties an existing key before it is made again, except for protected names such as
// Software, whose subkeys stay. BadValueStopsTheWalk has made A when 'four' fails, and B is not
// reached.
inline const WalkCase kRegisterWalkCases[] = {
    WalkCase{"KeysAndValues", "", u"{ A { B { val n = d 5 } val s = s 'text' } }", TRUE, S_OK,
             "A\nA:s=sz:text\nA\\B\nA\\B:n=dword:5\n"},
    WalkCase{"ExistingKeysAreOpened", "A\nA:old=sz:kept\n", u"{ A { val new = s 'x' } }", TRUE,
             S_OK, "A\nA:old=sz:kept\nA:new=sz:x\n"},
    WalkCase{"DefaultValue", "", u"{ K = s 'default' { L = d 1 } }", TRUE, S_OK,
             "K\nK:@=sz:default\nK\\L\nK\\L:@=dword:1\n"},
    WalkCase{"ForceRemoveReplacesTheSubtree", "A\\Old\\Deep\nA:old=sz:gone\n",
             u"{ ForceRemove A { val v = s 'new' } }", TRUE, S_OK, "A\nA:v=sz:new\n"},
    WalkCase{"ForceRemoveSparesProtectedNames", "Software\\Keep\n",
             u"{ ForceRemove Software { Tarvon } }", TRUE, S_OK,
             "Software\nSoftware\\Keep\nSoftware\\Tarvon\n"},
    WalkCase{"ProtectedNamesInAnyCase", "sYsTeM\\Keep\n", u"{ Delete SYSTEM }", TRUE, S_OK,
             "sYsTeM\nsYsTeM\\Keep\n"},
    WalkCase{"DeleteRemovesAndCreatesNothing", "D\\Sub\nE\n",
             u"{ Delete D = s 'x' Delete Missing E }", TRUE, S_OK, "E\n"},
    WalkCase{"KeywordsInAnyCase", "A\\Old\n",
             u"{ forceREMOVE A { VAL x = S 'y' } noremove B { vAl z = D 2 } }", TRUE, S_OK,
             "A\nA:x=sz:y\nB\nB:z=dword:2\n"},
    WalkCase{"ValueNamesMayHoldBackslashes", "", u"{ A { val 'x\\y' = s 'z' } }", TRUE, S_OK,
             "A\nA:x\\y=sz:z\n"},
    WalkCase{"BlockAfterAValueBelongsToTheLatestKey", "", u"{ A val v = s 'x' { B } }", TRUE, S_OK,
             ":v=sz:x\nA\nA\\B\n"},
    WalkCase{"BlockBeforeAnyKeyHasNoParent", "", u"{ val v = s 'x' { B } }", TRUE,
             static_cast<HRESULT>(0x80070006), ":v=sz:x\n"},
    WalkCase{"TokenStartingWithBraceIsAName", "", u"{ {A }x", TRUE, S_OK, "{A\n"},
    WalkCase{"EmptyBlock", "", u"{ }", TRUE, S_OK, ""},
    WalkCase{"BackslashInKeyName", "", u"{ A\\B }", TRUE, DISP_E_EXCEPTION, ""},
    WalkCase{"BackslashAfterForceRemove", "A\\B\n", u"{ ForceRemove A\\B }", TRUE, DISP_E_EXCEPTION,
             "A\nA\\B\n"},
    WalkCase{"ValueWithoutAssignment", "", u"{ A { val x s 'y' } }", TRUE, DISP_E_EXCEPTION, "A\n"},
    WalkCase{"UnterminatedBlock", "", u"{ A { val x = s 'y' }", TRUE, DISP_E_EXCEPTION,
             "A\nA:x=sz:y\n"},
    WalkCase{"BadValueStopsTheWalk", "", u"{ A { val x = d 'four' } B }", TRUE, DISP_E_TYPEMISMATCH,
             "A\n"},
};

// Values go first, then keys from the innermost outwards, and a key with a subkey that the block
// does not name stays. The data is not compared: s is removed though the seed holds x and the
// script says text. Entries below a missing key are read only to find its closing brace, so Keep
// inside Missing leaves the Keep at the root alone. ForceRemove gives no extra power here: B stays
// because of its subkey C.
inline const WalkCase kUnregisterWalkCases[] = {
    WalkCase{"ValuesThenEmptyKeysGo", "A\\B\nA:s=sz:x\nA\\B:n=dword:5\n",
             u"{ A { B { val n = d 5 } val s = s 'text' } }", FALSE, S_OK, ""},
    WalkCase{"MissingValuesArePassedOver", "A\nA:other=sz:y\n",
             u"{ NoRemove A { val missing = s 'x' } }", FALSE, S_OK, "A\nA:other=sz:y\n"},
    WalkCase{"NoRemoveKeepsTheKeyAndItsValue", "A\nA:x=sz:y\nA:z=sz:w\n",
             u"{ NoRemove A { NoRemove val x = s 'y' val z = s 'w' } }", FALSE, S_OK,
             "A\nA:x=sz:y\n"},
    WalkCase{"KeyWithUnnamedSubKeyStays", "A\\Other\nA\\Named\n", u"{ A { Named } }", FALSE, S_OK,
             "A\nA\\Other\n"},
    WalkCase{"MissingKeyIsReadThroughAndPassedOver", "Next\nKeep\\Missing\n",
             u"{ Missing { val x = s 'y' Inner { Keep } } Next }", FALSE, S_OK,
             "Keep\nKeep\\Missing\n"},
    WalkCase{"ProtectedNamesAreNotConsulted", "Software\n", u"{ Software }", FALSE, S_OK, ""},
    WalkCase{"DefaultValueIsOnlyConsumed", "A\nA:@=sz:d\n", u"{ NoRemove A = s 'd' }", FALSE, S_OK,
             "A\nA:@=sz:d\n"},
    WalkCase{"DeleteEntryActsAsAName", "A\nB\\C\n", u"{ Delete A = s 'x' ForceRemove B }", FALSE,
             S_OK, "B\nB\\C\n"},
    WalkCase{"ValueBlockIsNoBlock", "A\\{\n", u"{ NoRemove A { val x = s 'y' { } } }", FALSE, S_OK,
             "A\n"},
    WalkCase{"SyntaxErrorsBelowAMissingKeyAreIgnored", "Next\n", u"{ Missing { val x } Next }",
             FALSE, S_OK, ""},
    WalkCase{"BackslashInKeyName", "A\n", u"{ A\\B }", FALSE, DISP_E_EXCEPTION, "A\n"},
};

}  // namespace testing_support
