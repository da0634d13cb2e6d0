# Replaces the selection of the running Word with the text in QUILLO_WORD_TEXT, inside one undo
# step, keeping each source paragraph's style and paragraph format, the control characters at
# the start of its paragraphs and the ones at its end. A throw ends PowerShell with a non-zero
# exit code and the message on standard error.
$ErrorActionPreference = 'Stop'
$word = $null
try { $word = [System.Runtime.InteropServices.Marshal]::GetActiveObject('Word.Application') } catch { $word = $null }
if ($null -eq $word) { throw 'Word is not running' }
$selection = $word.Selection
if ($null -eq $selection) { throw 'No active Word selection' }

$undoOpened = $false
try { $word.UndoRecord.StartCustomRecord('Quillo Command'); $undoOpened = $true } catch { $undoOpened = $false }
try {
  $source = $selection.Range.Duplicate
  $sourceText = [string]$source.Text
  $formatNames = @('Alignment', 'LeftIndent', 'RightIndent', 'FirstLineIndent', 'SpaceBefore', 'SpaceAfter',
    'SpaceBeforeAuto', 'SpaceAfterAuto', 'LineSpacingRule', 'LineSpacing', 'LineUnitBefore', 'LineUnitAfter',
    'KeepTogether', 'KeepWithNext', 'WidowControl', 'OutlineLevel')

  # Each source paragraph: its leading control characters, its style and its paragraph format.
  $paragraphs = New-Object System.Collections.Generic.List[object]
  foreach ($paragraph in $source.Paragraphs) {
    $text = [string]$paragraph.Range.Text
    $prefix = ''
    foreach ($ch in $text.ToCharArray()) { if ([int]$ch -lt 32) { $prefix += $ch } else { break } }
    $styleName = ''
    try { $styleName = [string]$paragraph.Style.NameLocal } catch { $styleName = '' }
    $format = @{}
    foreach ($name in $formatNames) { $format[$name] = $paragraph.Format.$name }
    $paragraphs.Add(@{ Prefix = $prefix; Style = $styleName; Format = $format })
  }

  # Word's paragraph mark is a single CR.
  $newText = [string]$env:QUILLO_WORD_TEXT
  $newText = $newText -replace '\r?\n', "`r"

  # Keep the control characters the selection ends with (a paragraph mark, a cell end).
  $end = $sourceText.Length
  while ($end -gt 0 -and [int]$sourceText[$end - 1] -lt 32) { $end-- }
  $trailing = $sourceText.Substring($end)
  if ($trailing.Length -gt 0 -and -not $newText.EndsWith($trailing, [System.StringComparison]::Ordinal)) {
    $newText = $newText.TrimEnd([char]13, [char]7) + $trailing
  }

  $hasPrefix = $false
  foreach ($recorded in $paragraphs) { if ($recorded.Prefix.Length -gt 0) { $hasPrefix = $true } }
  if ($hasPrefix) {
    $pieces = $newText.Split([char]13)
    $count = [Math]::Min($pieces.Length, $paragraphs.Count)
    for ($i = 0; $i -lt $count; $i++) {
      $prefix = $paragraphs[$i].Prefix
      if ($prefix.Length -gt 0 -and -not $pieces[$i].StartsWith($prefix, [System.StringComparison]::Ordinal)) {
        $pieces[$i] = $prefix + $pieces[$i]
      }
    }
    $newText = [string]::Join([string][char]13, $pieces)
  }

  $source.Text = $newText

  # Paragraph i takes the style and format of source paragraph i; the last one serves the rest.
  $inserted = $source.Duplicate
  if ($paragraphs.Count -gt 0) {
    $index = 1
    foreach ($paragraph in $inserted.Paragraphs) {
      $recorded = $paragraphs[[Math]::Min($index, $paragraphs.Count) - 1]
      if ($recorded.Style.Length -gt 0) { try { $paragraph.Style = $recorded.Style } catch { } }
      foreach ($name in $formatNames) { $paragraph.Format.$name = $recorded.Format[$name] }
      $index++
    }
  }
  $selection.SetRange($inserted.End, $inserted.End)
} finally {
  if ($undoOpened) { try { $word.UndoRecord.EndCustomRecord() } catch { } }
}
