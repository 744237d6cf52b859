#!/usr/bin/env python3
"""Writes src/system/texts.h: the program's fixed texts as Shift JIS bytes.

The program holds its texts as Shift JIS, the bytes it shows and compares.
This script keeps them readable: edit the table here and run it again.
"""
import pathlib

TEXTS = [
    # error stops and the closing prompt
    ("text_press_any_key", "何かキーを押してください"),
    ("text_break", "*Break*"),
    ("text_terminal_too_small", "端末の大きさが足りません"),
    ("text_size_needed", "（80桁×24行以上が必要です。この端末は"),
    ("text_columns_by", "桁×"),
    ("text_rows_found", "行です）"),
    ("text_terminal_cannot_draw", "この端末には画面を表示できません（TERM が dumb または未設定です）"),
    ("text_without_screen", "答えをパイプやファイルから与えるか、コマンド行で指定すれば画面なしで動きます"),
    # typed answers
    ("text_enter_again", "再入力してください"),
    # drawing-file selection
    ("text_select_title", "色変換するデータのファイル名を入力して下さい"),
    ("text_select_example", "ファイル名は C:\\QEV\\HEINEN.JWCのように入力してください"),
    ("text_file_name_prompt", "FILE NAME="),
    ("text_not_cad_data", "ＣＡＤのデータではありません"),
    ("text_unsupported_drawing", "この図面の形式には対応していないため変換できません"),
    # two rows, so that each fits the 80 columns from the notice's column
    ("text_conversion_interrupted", "前回の変換が中断されています"),
    ("text_conversion_interrupted_how", "（jwcolor --resume で完了、jwcolor --rollback で元に戻せます）"),
    # rewrite pass
    ("text_line_progress", "線色変換処理数→"),
    ("text_circle_progress", "円色変換処理数→"),
    ("text_finished", "完了しました"),
    # dialogs
    ("text_which_colour", "何番の色を変えますか？　終了→Ｅ　"),
    ("text_to_which_colour", "何番の色に変えますか？　"),
    ("text_panel_swatch", " ■■■"),
    ("text_swatch", "■■■"),
    ("text_palette_swatch", " ■■"),
    # main screen
    ("text_environment", "環境"),
    ("text_jw_colours", "ＪＷ設定色"),
    ("text_line_count", "線数→"),
    ("text_circle_count", "円数→"),
    ("text_title", "ＪＷ　ＣＡＤデータ線色一括変換"),
    ("text_voran", "ＶＯＲＡＮ"),
    ("text_menu", "【１】環境設定  【２】色変換設定  【３】確定  "),
]

MESSAGES = [
    (2, "構文に誤りがあります(ERR=2)"),
    (5, "引数が許される範囲ではありません(ERR=5)"),
    (6, "計算結果がオーバーフローしました(ERR=6)"),
    (7, "メモリが足りません(ERR=7)"),
    (13, "変数,式の型が一致しません(ERR=13)"),
    (14, "文字領域が足りません(ERR=14)"),
    (24, "デバイスから応答がありません(ERR=24)"),
    (25, "デバイスが異常です(ERR=25)"),
    (27, "用紙がありません(ERR=27)"),
    (53, "ファイルが見つかりません(ERR=53)"),
    (55, "既に OPEN されています(ERR=55)"),
    (57, "I/O デバイス に異常があります(ERR=57)"),
    (61, "ディスクに書き込むスペースがありません(ERR=61)"),
    (62, "ファイルの終わりに達しました(ERR=62)"),
    (64, "ファイル名が不適切です(ERR=64)"),
    (67, "ファイルが多すぎます(ERR=67)"),
    (68, "デバイスが準備されていません(ERR=68)"),
    (70, "ファイル･ディスクが書き込み禁止です(ERR=70)"),
    (71, "ディスクが準備されていません(ERR=71)"),
    (72, "ディスクが異常です(ERR=72)"),
    (75, "パス名が不適切です(ERR=75)"),
    (76, "パス名が見つかりません(ERR=76)"),
]
UNDEFINED = "未定義のエラーが発生しました(ERR=??)"


def literal(text):
    data = text.encode("cp932")
    return '"' + "".join(f"\\x{b:02X}" for b in data) + '"'


def main():
    out = [
        "// The program's fixed texts in Shift JIS. Written by tools/make_texts.py:",
        "// edit the table there and run it again.",
        "#pragma once",
        "",
        "namespace jw {",
        "",
    ]
    for name, text in TEXTS:
        out.append(f"// {text}")
        out.append(f"inline constexpr char {name}[] = {literal(text)};")
    out.append("")
    out.append("struct MessageRow {")
    out.append("    int number;")
    out.append("    const char* text;")
    out.append("};")
    out.append("")
    out.append("inline constexpr MessageRow message_table[] = {")
    for number, text in MESSAGES:
        out.append(f"    {{{number}, {literal(text)}}},  // {text}")
    out.append("};")
    out.append(f"// {UNDEFINED}")
    out.append(f"inline constexpr char text_undefined_error[] = {literal(UNDEFINED)};")
    out.append("")
    out.append("}  // namespace jw")
    path = pathlib.Path(__file__).resolve().parent.parent / "src" / "system" / "texts.h"
    path.write_text("\n".join(out) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
