/*
 * Writes the label of a numbered list item, such as "2.C", from a level text with placeholders,
 * the current number of each level and the name of each level's number format. list_label walks
 * the level text and calls list_number for each placeholder; list_number picks a writer by format
 * name and falls back to decimal digits. The writers share symbol tables whose order is their
 * meaning, since a symbol is found by its position. They rely on list_number to keep negative
 * numbers away, and many of them zero too, because they index with the number or with one less.
 */
#include "tools/office/list_label.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace pennorak::tools::office_md {
namespace {

using Symbols = std::vector<std::string_view>;

// The code points of a UTF-8 text, each as its own piece.
Symbols pieces(std::string_view text) {
  // The pieces are views into the text, not copies, so the text must outlive them; the callers
  // here pass string literals, which last as long as the program. The lead byte alone decides the
  // length: "〇一" is six bytes and yields two pieces of three.
  Symbols out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// Past this a repeated symbol stops: a label is read, not counted.
constexpr std::size_t kMaxRepeated = 1024;

// The size is tested before each append, so the result can pass the limit by part of one symbol
// but no further.
std::string repeated(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times && out.size() < kMaxRepeated; ++i) out += s;
  return out;
}

// a ... z, aa ... zz, aaa: the letter of the place, once per round.
std::string letters_repeated(int n, const Symbols& set) {
  // Needs n of at least 1 and a set that is not empty. With 26 letters, 28 gives index 27 % 26 = 1
  // and 27 / 26 + 1 = 2 repeats, so "bb".
  const int size = static_cast<int>(set.size());
  return repeated(set[static_cast<std::size_t>((n - 1) % size)], (n - 1) / size + 1);
}

// Letters counted as digits without a zero: a ... z, aa, ab ...
std::string letters_counted(int n, const Symbols& set) {
  // Taking one off before each division is what removes the zero digit. For 28 with 26 letters,
  // index 1 gives "b" and 27 / 26 = 1 remains, which puts "a" in front: "ab". Digits come out
  // lowest first, hence the insert at the start. Zero would give an empty text.
  const int size = static_cast<int>(set.size());
  std::string out;
  for (; n > 0; n = (n - 1) / size) out.insert(0, set[static_cast<std::size_t>((n - 1) % size)]);
  return out;
}

// The set again from its start after its last symbol.
std::string cycled(int n, const Symbols& set) { return std::string(set[static_cast<std::size_t>((n - 1) % set.size())]); }

// One symbol per number while the set lasts.
std::string closed(int n, const Symbols& set) {
  // Past the end of the set the plain number is used, so 21 with the twenty bracketed numbers
  // reads "21".
  return n <= static_cast<int>(set.size()) ? std::string(set[static_cast<std::size_t>(n - 1)]) : std::to_string(n);
}

// Each decimal digit as a symbol of the ten (zero first).
std::string digits(int n, const Symbols& ten) {
  // Needs n to be zero or more: a minus sign would turn into an index outside the table.
  std::string out;
  for (char c : std::to_string(n)) out += ten[static_cast<std::size_t>(c - '0')];
  return out;
}

std::string roman(int n, bool upper) {
  // Runs from large to small with the subtractive pairs in between, so taking the largest part
  // that fits is enough: 1994 takes m, cm, xc and iv, giving "mcmxciv". Moving "iv" behind "i"
  // would write 4 as "iiii".
  static constexpr std::pair<int, std::string_view> kParts[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"},
                                                                {100, "c"},  {90, "xc"},  {50, "l"},  {40, "xl"},
                                                                {10, "x"},   {9, "ix"},   {5, "v"},   {4, "iv"},
                                                                {1, "i"}};
  std::string out;
  for (const auto& [value, text] : kParts)
    for (; n >= value; n -= value) out += text;
  if (upper)
    for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Chinese-style counting below 100,000,000: digits with their place
// words, a zero word for skipped places, "ten" alone for 10-19 when
// `bare_ten`, and the ten-thousand word above four places.
struct Counting {
  Symbols digits;  // zero to nine
  Symbols places;  // ten, hundred, thousand, ten thousand
  bool bare_ten;
};

// Reads the four places from the thousands down. `leading` says that nothing was written before
// this group; only then may ten drop its "one", so 12 is 十二 but 112 is 一百一十二.
std::string count_below_10000(int n, const Counting& c, bool leading) {
  std::string out;
  bool zero = false;
  for (int place = 3; place >= 0; --place) {
    int scale = place == 3 ? 1000 : place == 2 ? 100 : place == 1 ? 10 : 1;
    int d = n / scale % 10;
    if (d == 0) {
      // A zero is only remembered here and written once a later digit follows. That joins runs of
      // zeros and drops trailing ones: 2003 is 二千零三 and 2000 is 二千.
      if (!out.empty()) zero = true;
      continue;
    }
    if (zero) out += c.digits[0];
    zero = false;
    if (!(place == 1 && d == 1 && c.bare_ten && leading && out.empty())) out += c.digits[static_cast<std::size_t>(d)];
    if (place > 0) out += c.places[static_cast<std::size_t>(place - 1)];
  }
  return out;
}

std::string counted(int n, const Counting& c) {
  if (n == 0) return std::string(c.digits[0]);
  if (n < 10000) return count_below_10000(n, c, true);
  // The number splits at ten thousand and each half is read by the same helper. A lower half under
  // 1000 has skipped the thousands place, so a zero word goes between: 20500 is 二万零五百. The lower
  // half is not leading, so 100010 ends in 一十: 十万零一十.
  int high = n / 10000, low = n % 10000;
  std::string out = count_below_10000(high, c, true) + std::string(c.places[3]);
  if (low) out += (low < 1000 ? std::string(c.digits[0]) : std::string()) + count_below_10000(low, c, false);
  return out;
}

// The first two sets differ only in the ten-thousand word, 万 or 萬. The legal sets turn bare_ten
// off, so 10 is written 壹拾 in full.
const Counting kChinese{pieces("零一二三四五六七八九"), pieces("十百千万"), true};
const Counting kTaiwanese{pieces("零一二三四五六七八九"), pieces("十百千萬"), true};
const Counting kChineseLegal{pieces("零壹贰叁肆伍陆柒捌玖"), pieces("拾佰仟万"), false};
const Counting kTraditionalLegal{pieces("零壹貳參肆伍陸柒捌玖"), pieces("拾佰仟萬"), false};

// Korean counting in Sino-Korean words: no "one" before a place word.
std::string korean_counted(int n) {
  static const Symbols kDigits = pieces("영일이삼사오육칠팔구");
  static const Symbols kPlaces = pieces("십백천만");
  if (n == 0) return std::string(kDigits[0]);
  std::string out;
  auto below = [&](int v) {
    std::string s;
    for (int place = 3; place >= 0; --place) {
      int scale = place == 3 ? 1000 : place == 2 ? 100 : place == 1 ? 10 : 1;
      int d = v / scale % 10;
      if (!d) continue;
      // "One" is written only in the ones place: 111 is 백십일, with no 일 before 백 or 십.
      if (d != 1 || place == 0) s += kDigits[static_cast<std::size_t>(d)];
      if (place) s += kPlaces[static_cast<std::size_t>(place - 1)];
    }
    return s;
  };
  if (n >= 10000) {
    int high = n / 10000;
    // The same rule for ten thousand: 10000 is just 만, while 21000 is 이만천.
    out = (high == 1 ? std::string() : below(high)) + std::string(kPlaces[3]);
    n %= 10000;
  }
  return out + below(n);
}

// Native Korean numbers below 100, counted words above.
std::string korean_legal(int n) {
  // Both tables have an empty text at zero, so 20 is 스물 and 21 is 스물하나 without a special case.
  // Zero itself would come out empty.
  static const Symbols kOnes = {"", "하나", "둘", "셋", "넷", "다섯", "여섯", "일곱", "여덟", "아홉"};
  static const Symbols kTens = {"", "열", "스물", "서른", "마흔", "쉰", "예순", "일흔", "여든", "아흔"};
  if (n >= 100) return korean_counted(n);
  return std::string(kTens[static_cast<std::size_t>(n / 10)]) + std::string(kOnes[static_cast<std::size_t>(n % 10)]);
}

// English words: "Twenty-one", "One hundred one", "One thousand and ten".
std::string english_words(int n) {
  static const Symbols kSmall = {"zero",    "one",     "two",       "three",    "four",     "five",    "six",
                                 "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
                                 "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
  static const Symbols kTens = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
  auto below_100 = [&](int v) {
    if (v < 20) return std::string(kSmall[static_cast<std::size_t>(v)]);
    std::string s(kTens[static_cast<std::size_t>(v / 10)]);
    if (v % 10) s += "-" + std::string(kSmall[static_cast<std::size_t>(v % 10)]);
    return s;
  };
  auto below_1000 = [&](int v) {
    if (v < 100) return below_100(v);
    std::string s = std::string(kSmall[static_cast<std::size_t>(v / 100)]) + " hundred";
    if (v % 100) s += " " + below_100(v % 100);
    return s;
  };
  std::string out;
  static constexpr std::pair<int, std::string_view> kScales[] = {{1000000000, "billion"}, {1000000, "million"},
                                                                 {1000, "thousand"}};
  // Each scale takes its count off n and leaves the rest for the next, so every count passed to
  // below_1000 is under 1000.
  for (const auto& [scale, word] : kScales) {
    if (n < scale) continue;
    out += (out.empty() ? "" : " ") + below_1000(n / scale) + " " + std::string(word);
    n %= scale;
  }
  // "and" appears only between a scale word and a rest under 100: 1010 is "one thousand and ten",
  // 1100 is "one thousand one hundred", and 101 has no scale word and stays "one hundred one".
  // Zero reaches this line with nothing written and gives "zero".
  if (n || out.empty()) out += out.empty() ? below_1000(n) : (n < 100 ? " and " : " ") + below_1000(n);
  return out;
}

// Only the last word changes, and the cut keeps the space or hyphen before it: 21 splits into
// "twenty-" and "one" and becomes "twenty-first". Words in y turn it into "ieth", as in
// "twentieth"; the rest take "th".
std::string english_ordinal_words(int n) {
  std::string words = english_words(n);
  std::size_t cut = words.find_last_of(" -");
  std::string last = words.substr(cut == std::string::npos ? 0 : cut + 1);
  words.resize(words.size() - last.size());
  static constexpr std::pair<std::string_view, std::string_view> kIrregular[] = {
      {"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
      {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
  for (const auto& [cardinal, ordinal] : kIrregular)
    if (last == cardinal) return words + std::string(ordinal);
  if (last.ends_with('y')) return words + last.substr(0, last.size() - 1) + "ieth";
  return words + last + "th";
}

// Changes one ASCII letter only, which suits the English words it is given.
std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// 11 to 13 are tested on the last two digits and before the last digit, so 21 is "21st" but 111 is
// "111th".
std::string ordinal_suffixed(int n) {
  int tens = n % 100, ones = n % 10;
  std::string_view suffix = tens >= 11 && tens <= 13 ? "th" : ones == 1 ? "st" : ones == 2 ? "nd" : ones == 3 ? "rd" : "th";
  return std::to_string(n) + std::string(suffix);
}

// Vietnamese words: "hai mươi mốt", "một trăm lẻ năm", "một nghìn
// không trăm mười". Groups of three below the first are read in full.
std::string vietnamese_words(int n) {
  static const Symbols kDigits = {"không", "một", "hai", "ba", "bốn", "năm", "sáu", "bảy", "tám", "chín"};
  auto digit = [&](int d) { return std::string(kDigits[static_cast<std::size_t>(d)]); };
  // Reads one group of up to three digits. `full` forces the hundreds word even when it is zero,
  // as needed after a higher group: in 1010 the second group is "không trăm mười".
  auto group = [&](int v, bool full) {
    const int h = v / 100, t = v / 10 % 10, u = v % 10;
    std::vector<std::string> words;
    if (full || h) words.push_back(digit(h) + " trăm");
    if (t == 0 && u && !words.empty()) words.push_back("lẻ");
    if (t == 1) words.push_back("mười");
    if (t > 1) words.push_back(digit(t) + " mươi");
    // Five becomes "lăm" after any ten and one becomes "mốt" only from twenty up: 15 is "mười
    // lăm", 11 "mười một", 21 "hai mươi mốt". After a zero ten both keep their plain word, so 105
    // ends in "lẻ năm".
    if (u) words.push_back(u == 5 && t ? "lăm" : u == 1 && t > 1 ? "mốt" : digit(u));
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
  };
  if (n == 0) return digit(0);
  static constexpr std::pair<int, std::string_view> kScales[] = {{1000000000, "tỷ"}, {1000000, "triệu"},
                                                                 {1000, "nghìn"}, {1, ""}};
  std::string out;
  for (const auto& [scale, word] : kScales) {
    const int v = n / scale % 1000;
    // A group of three zeros is left out with its scale word, so 1000005 is "một triệu không trăm
    // lẻ năm".
    if (!v) continue;
    out += (out.empty() ? "" : " ") + group(v, !out.empty()) + (word.empty() ? "" : " " + std::string(word));
  }
  return out;
}

// Hindi words: every number below a hundred has its own; above, the
// hundred, thousand, lakh and crore words.
std::string hindi_words(int n) {
  // The index is the number itself, so the hundred entries must stay complete and in order.
  static const Symbols kBelow100 = {
      "शून्य", "एक", "दो", "तीन", "चार", "पाँच", "छह", "सात", "आठ", "नौ", "दस", "ग्यारह", "बारह", "तेरह", "चौदह", "पंद्रह",
      "सोलह", "सत्रह", "अठारह", "उन्नीस", "बीस", "इक्कीस", "बाईस", "तेईस", "चौबीस", "पच्चीस", "छब्बीस", "सत्ताईस",
      "अट्ठाईस", "उनतीस", "तीस", "इकतीस", "बत्तीस", "तैंतीस", "चौंतीस", "पैंतीस", "छत्तीस", "सैंतीस", "अड़तीस",
      "उनतालीस", "चालीस", "इकतालीस", "बयालीस", "तैंतालीस", "चवालीस", "पैंतालीस", "छियालीस", "सैंतालीस", "अड़तालीस",
      "उनचास", "पचास", "इक्यावन", "बावन", "तिरेपन", "चौवन", "पचपन", "छप्पन", "सत्तावन", "अट्ठावन", "उनसठ", "साठ",
      "इकसठ", "बासठ", "तिरसठ", "चौंसठ", "पैंसठ", "छियासठ", "सड़सठ", "अड़सठ", "उनहत्तर", "सत्तर", "इकहत्तर",
      "बहत्तर", "तिहत्तर", "चौहत्तर", "पचहत्तर", "छिहत्तर", "सतहत्तर", "अठहत्तर", "उन्यासी", "अस्सी", "इक्यासी",
      "बयासी", "तिरासी", "चौरासी", "पचासी", "छियासी", "सत्तासी", "अट्ठासी", "नवासी", "नब्बे", "इक्यानबे", "बानबे",
      "तिरानबे", "चौरानबे", "पचानबे", "छियानबे", "सत्तानबे", "अट्ठानबे", "निन्यानबे"};
  if (n < 100) return std::string(kBelow100[static_cast<std::size_t>(n)]);
  static constexpr std::pair<int, std::string_view> kScales[] = {
      {10000000, "करोड़"}, {100000, "लाख"}, {1000, "हज़ार"}, {100, "सौ"}};
  // The largest scale that fits splits the number, and both parts are read by the same function.
  // They are smaller than n, so the recursion ends: 150000 is one lakh, then 50000 read as fifty
  // thousand.
  for (const auto& [scale, word] : kScales) {
    if (n < scale) continue;
    std::string out = hindi_words(n / scale) + " " + std::string(word);
    return n % scale ? out + " " + hindi_words(n % scale) : out;
  }
  return {};
}

// Thai words: digits with their place words, "สิบ" alone for one ten,
// "ยี่สิบ" for two, "เอ็ด" for a final one after a higher place.
std::string thai_words(int n) {
  static const Symbols kDigits = {"ศูนย์", "หนึ่ง", "สอง", "สาม", "สี่", "ห้า", "หก", "เจ็ด", "แปด", "เก้า"};
  static const Symbols kPlaces = {"", "สิบ", "ร้อย", "พัน", "หมื่น", "แสน"};
  if (n == 0) return std::string(kDigits[0]);
  std::string out;
  // Millions are read as a number of their own, followed by the million word, which leaves six
  // places for the loop.
  if (n >= 1000000) {
    out = thai_words(n / 1000000) + "ล้าน";
    n %= 1000000;
  }
  // Remembers that a million part was written: 2000001 ends in "เอ็ด" although its rest is just 1,
  // while 1 alone is "หนึ่ง".
  const bool after_higher = !out.empty();
  for (int place = 5, scale = 100000; place >= 0; --place, scale /= 10) {
    const int d = n / scale % 10;
    if (!d) continue;
    if (place == 1) out += d == 1 ? "" : d == 2 ? "ยี่" : std::string(kDigits[static_cast<std::size_t>(d)]);
    else if (place == 0 && d == 1 && (after_higher || n >= 10)) out += "เอ็ด";
    else out += kDigits[static_cast<std::size_t>(d)];
    out += kPlaces[static_cast<std::size_t>(place)];
  }
  return out;
}

// Hebrew numerals: letters adding up to the number, 15 and 16 written
// as 9+6 and 9+7.
std::string hebrew_numeral(int n) {
  static const Symbols kOnes = pieces("אבגדהוזחט"), kTens = pieces("יכלמנסעפצ"), kHundreds = pieces("קרשת");
  std::string out;
  int rest = n % 1000;
  // The largest hundreds letter stands for 400, so it is repeated and a remainder follows: 900 is
  // 400 + 400 + 100, or תתק.
  for (; rest >= 400; rest -= 400) out += kHundreds[3];
  if (rest >= 100) out += kHundreds[static_cast<std::size_t>(rest / 100 - 1)], rest %= 100;
  // kOnes starts at one, so index 8 is the nine and rest - 10 gives index 5, the six, for 15 and
  // index 6, the seven, for 16.
  if (rest == 15 || rest == 16) return out + std::string(kOnes[8]) + std::string(kOnes[static_cast<std::size_t>(rest - 10)]);
  if (rest >= 10) out += kTens[static_cast<std::size_t>(rest / 10 - 1)], rest %= 10;
  if (rest) out += kOnes[static_cast<std::size_t>(rest - 1)];
  if (n >= 1000) out = hebrew_numeral(n / 1000) + (out.empty() ? "" : " " + out);
  return out;
}

// Built once at program start. In the letter tables the number n stands at index n - 1, so adding,
// dropping or moving a symbol changes every label after it.
const Symbols kLower = pieces("abcdefghijklmnopqrstuvwxyz");
const Symbols kUpper = pieces("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
// Leaves out ё, й, ъ and ь, so the tenth label is к.
const Symbols kRussianLower = pieces("абвгдежзиклмнопрстуфхцчшщыэюя");
const Symbols kRussianUpper = pieces("АБВГДЕЖЗИКЛМНОПРСТУФХЦЧШЩЫЭЮЯ");
const Symbols kAiueo = pieces("ｱｲｳｴｵｶｷｸｹｺｻｼｽｾｿﾀﾁﾂﾃﾄﾅﾆﾇﾈﾉﾊﾋﾌﾍﾎﾏﾐﾑﾒﾓﾔﾕﾖﾗﾘﾙﾚﾛﾜｦﾝ");
const Symbols kAiueoFull = pieces("アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワヲン");
const Symbols kIroha = pieces("ｲﾛﾊﾆﾎﾍﾄﾁﾘﾇﾙｦﾜｶﾖﾀﾚｿﾂﾈﾅﾗﾑｳヰﾉｵｸﾔﾏｹﾌｺｴﾃｱｻｷﾕﾒﾐｼヱﾋﾓｾｽﾝ");
const Symbols kIrohaFull = pieces("イロハニホヘトチリヌルヲワカヨタレソツネナラムウヰノオクヤマケフコエテアサキユメミシヱヒモセスン");
const Symbols kGanada = pieces("가나다라마바사아자차카타파하");
const Symbols kChosung = pieces("ㄱㄴㄷㄹㅁㅂㅅㅇㅈㅊㅋㅌㅍㅎ");
const Symbols kHebrewLetters = pieces("אבגדהוזחטיכלמנסעפצקרשת");
const Symbols kArabicAlpha = pieces("أبتثجحخدذرزسشصضطظعغفقكلمنهوى");
const Symbols kArabicAbjad = pieces("ابجدهوزحطيكلمنسعفصقرشتثخذضظغ");
// Spelled out entry by entry because the last two are two code points each, which pieces would
// split.
const Symbols kHindiVowels = {"अ", "आ", "इ", "ई", "उ", "ऊ", "ऋ", "ए", "ऐ", "ओ", "औ", "अं", "अः"};
const Symbols kHindiConsonants = pieces("कखगघङचछजझञटठडढणतथदधनपफबभमयरलवशषसह");
const Symbols kThaiLetters = pieces("กขคงจฉชซฌญฎฏฐฑฒณดตถทธนบปผฝพฟภมยรลวศษสหฬอฮ");
const Symbols kChicago = {"*", "†", "‡", "§"};
const Symbols kCircled = pieces(
    "①②③④⑤⑥⑦⑧⑨⑩⑪⑫⑬⑭⑮⑯⑰⑱⑲⑳㉑㉒㉓㉔㉕㉖㉗㉘㉙㉚㉛㉜㉝㉞㉟㊱㊲㊳㊴㊵㊶㊷㊸㊹㊺㊻㊼㊽㊾㊿");
const Symbols kFullstop = pieces("⒈⒉⒊⒋⒌⒍⒎⒏⒐⒑⒒⒓⒔⒕⒖⒗⒘⒙⒚⒛");
const Symbols kParen = pieces("⑴⑵⑶⑷⑸⑹⑺⑻⑼⑽⑾⑿⒀⒁⒂⒃⒄⒅⒆⒇");
const Symbols kStems = pieces("甲乙丙丁戊己庚辛壬癸");
const Symbols kBranches = pieces("子丑寅卯辰巳午未申酉戌亥");
// The digit tables from here on begin with zero and need ten entries, as they are indexed by the
// digit itself.
const Symbols kFullWidthDigits = pieces("０１２３４５６７８９");
const Symbols kIdeographDigits = pieces("〇一二三四五六七八九");
const Symbols kJapaneseLegal = pieces("零壱弐参四伍六七八九");
const Symbols kKoreanDigits = pieces("영일이삼사오육칠팔구");
const Symbols kHanjaDigits = pieces("零一二三四五六七八九");
const Symbols kHindiDigits = pieces("०१२३४५६७८९");
const Symbols kThaiDigits = pieces("๐๑๒๓๔๕๖๗๘๙");

}  // namespace

// The order of the tests matters. Negative numbers leave first as decimals, then come the formats
// that can write zero, and only after the zero check those that index with n - 1. A new format
// belongs above or below that check accordingly, and an unknown name ends in plain decimal.
std::string list_number(int n, std::string_view f) {
  if (f == "decimal" || f == "decimalHalfWidth" || n < 0) return std::to_string(n);
  // Pads to two digits only: 7 is "07" and 10 stays "10".
  if (f == "decimalZero") return n < 10 ? "0" + std::to_string(n) : std::to_string(n);
  if (f == "decimalFullWidth" || f == "decimalFullWidth2") return digits(n, kFullWidthDigits);
  if (f == "taiwaneseDigital" || f == "japaneseDigitalTenThousand") return digits(n, kIdeographDigits);
  if (f == "japaneseLegal") return digits(n, kJapaneseLegal);
  if (f == "koreanDigital") return digits(n, kKoreanDigits);
  if (f == "koreanDigital2") return digits(n, kHanjaDigits);
  if (f == "hindiNumbers") return digits(n, kHindiDigits);
  if (f == "thaiNumbers") return digits(n, kThaiDigits);
  if (f == "chineseCounting" || f == "chineseCountingThousand" || f == "japaneseCounting" || f == "ideographDigital")
    return counted(n, kChinese);
  if (f == "taiwaneseCounting" || f == "taiwaneseCountingThousand") return counted(n, kTaiwanese);
  if (f == "chineseLegalSimplified") return counted(n, kChineseLegal);
  if (f == "ideographLegalTraditional") return counted(n, kTraditionalLegal);
  if (f == "koreanCounting") return korean_counted(n);
  if (f == "ordinal") return ordinal_suffixed(n);
  if (f == "numberInDash") return "- " + std::to_string(n) + " -";
  if (f == "hex") return fmt::format("{:X}", n);
  // The formats below have no form for zero.
  if (n == 0) return std::to_string(n);
  if (f == "upperRoman" || f == "lowerRoman") return roman(n, f == "upperRoman");
  if (f == "lowerLetter") return letters_repeated(n, kLower);
  if (f == "upperLetter") return letters_repeated(n, kUpper);
  if (f == "chicago") return letters_repeated(n, kChicago);
  if (f == "cardinalText") return capitalised(english_words(n));
  if (f == "ordinalText") return capitalised(english_ordinal_words(n));
  if (f == "dollarText") return capitalised(english_words(n)) + " and 00/100";
  if (f == "koreanLegal") return korean_legal(n);
  if (f == "vietnameseCounting") return vietnamese_words(n);
  if (f == "hindiCounting") return hindi_words(n);
  if (f == "thaiCounting") return thai_words(n);
  if (f == "bahtText") return thai_words(n) + "บาทถ้วน";
  if (f == "russianLower") return letters_counted(n, kRussianLower);
  if (f == "russianUpper") return letters_counted(n, kRussianUpper);
  if (f == "hebrew1") return hebrew_numeral(n);
  // Here the Hebrew letters are counted as an alphabet, not added up as values: with 22 letters,
  // 23 is אא.
  if (f == "hebrew2") return letters_counted(n, kHebrewLetters);
  if (f == "arabicAlpha") return letters_counted(n, kArabicAlpha);
  if (f == "arabicAbjad") return letters_counted(n, kArabicAbjad);
  if (f == "hindiVowels") return letters_counted(n, kHindiVowels);
  if (f == "hindiConsonants") return letters_counted(n, kHindiConsonants);
  if (f == "thaiLetters") return letters_counted(n, kThaiLetters);
  // These sets start over when they run out: ganada has 14 symbols, so 15 is 가 again.
  if (f == "aiueo") return cycled(n, kAiueo);
  if (f == "aiueoFullWidth") return cycled(n, kAiueoFull);
  if (f == "iroha") return cycled(n, kIroha);
  if (f == "irohaFullWidth") return cycled(n, kIrohaFull);
  if (f == "ganada") return cycled(n, kGanada);
  if (f == "chosung") return cycled(n, kChosung);
  if (f == "decimalEnclosedCircle" || f == "decimalEnclosedCircleChinese" || f == "ideographEnclosedCircle")
    return closed(n, kCircled);
  if (f == "decimalEnclosedFullstop") return closed(n, kFullstop);
  if (f == "decimalEnclosedParen") return closed(n, kParen);
  if (f == "ideographTraditional") return closed(n, kStems);
  if (f == "ideographZodiac") return closed(n, kBranches);
  // Both cycles advance together, one of 10 and one of 12, and meet again after 60, their least
  // common multiple. 1 is 甲子, 11 is 甲戌 (indexes 0 and 10) and 60 is 癸亥; from 61 on the plain
  // number is used.
  if (f == "ideographZodiacTraditional")
    return n <= 60 ? std::string(kStems[static_cast<std::size_t>((n - 1) % 10)]) +
                         std::string(kBranches[static_cast<std::size_t>((n - 1) % 12)])
                   : std::to_string(n);
  return std::to_string(n);
}

// With level text "%1.%2", values 2 and 3 and the formats decimal and upperLetter, the label is
// "2.C". `legal` replaces the format of every level by decimal, which gives "2.3".
std::string list_label(std::string_view level_text, const std::array<int, kListLevels>& values,
                       const std::array<std::string, kListLevels>& formats, bool legal) {
  std::string out;
  // A long level text of many places stops here, whatever it asks for.
  constexpr std::size_t kMaxLabel = 1024;
  for (std::size_t i = 0; i < level_text.size() && out.size() < kMaxLabel; ++i) {
    // Only "%1" to "%9" are placeholders; "%0" or a "%" at the end is copied as it stands.
    if (level_text[i] == '%' && i + 1 < level_text.size() && level_text[i + 1] >= '1' && level_text[i + 1] <= '9') {
      // The digit counts from one and the arrays from zero, so "%9" reads index 8 and both arrays
      // need at least nine entries.
      const auto level = static_cast<std::size_t>(level_text[i + 1] - '1');
      out += list_number(values[level], legal ? std::string_view("decimal") : std::string_view(formats[level]));
      // Steps over the digit; the loop's own step has only passed the "%".
      ++i;
    } else {
      out += level_text[i];
    }
  }
  // The label opens a Markdown line: a bullet mark there ("- 1 -" of
  // numberInDash) would be read as a bullet and lost from the label.
  if (out.size() >= 2 && (out[0] == '-' || out[0] == '+' || out[0] == '*') && (out[1] == ' ' || out[1] == '\t'))
    out.insert(0, 1, '\\');
  return out;
}

}  // namespace pennorak::tools::office_md
