// A grammar of the engine's own, never offered for any file: what the colouring engine warms
// itself up with as soon as it is set up, before any grammar of the page's arrives. A grammar's
// first use is mostly the regular-expression engine turning the grammar's expressions into the
// page's own and the tokeniser building its scanners, code that runs slowly until the script
// engine has run it often; colouring the warm-up text with this grammar runs it often, while the
// page is idle after its first screen. Its rules are of the kinds common grammars have: comments,
// strings with escapes, numbers, keywords, declarations, calls, tags, headings, with lookarounds,
// back references, atomic groups, possessive quantifiers, \G anchors, POSIX classes and
// case-insensitive and extended expressions.
import type { LanguageRegistration } from 'shiki/core';

export const ENGINE_WARM_UP_LANGUAGE = 'engine-warm-up';

export const ENGINE_WARM_UP_GRAMMAR: LanguageRegistration = {
  name: ENGINE_WARM_UP_LANGUAGE,
  scopeName: 'source.engine-warm-up',
  patterns: [
    { include: '#comments' },
    { include: '#strings' },
    { include: '#numbers' },
    { include: '#declarations' },
    { include: '#keywords' },
    { include: '#calls' },
    { include: '#tags' },
    { include: '#markup' },
    { include: '#operators' },
    { include: '#punctuation' },
  ],
  repository: {
    comments: {
      patterns: [
        { name: 'comment.block.warm', begin: '/\\*\\*?(?!/)', end: '\\*/', captures: { 0: { name: 'punctuation.definition.comment.warm' } } },
        { name: 'comment.line.double-slash.warm', begin: '(^[ \\t]+)?(?=//)', end: '(?!\\G)', patterns: [{ begin: '//', end: '(?=$)' }] },
        { name: 'comment.line.number-sign.warm', match: '(?<![\\w$])#(?![!\\[{]|include\\b).*$' },
        { name: 'comment.line.double-dash.warm', match: '--(?!>).*$' },
      ],
    },
    strings: {
      patterns: [
        {
          name: 'string.quoted.double.warm',
          begin: '(?<![\\w$])(?:[rRbBuUfF]{1,2})?(")',
          end: '(")|((?:[^\\\\\\n])$)',
          patterns: [{ name: 'constant.character.escape.warm', match: '\\\\(?:x\\h{2}|u\\{?\\h{4,6}\\}?|[0-7]{1,3}|.|$)' }],
        },
        { name: 'string.quoted.single.warm', begin: "'", end: "'|(?=$)", patterns: [{ match: "\\\\['\\\\nrt]" }] },
        {
          name: 'string.template.warm',
          begin: '([$_[:alpha:]][$_[:alnum:]]*)?(`)',
          end: '`',
          patterns: [{ name: 'meta.embedded.warm', begin: '\\$\\{', end: '\\}', patterns: [{ include: '$self' }] }],
        },
        { name: 'string.regexp.warm', begin: '(?<=[=(,:;!&|?]|^|return)\\s*(/)(?![/*+?])(?=(?:[^/\\\\\\[]++|\\\\.|\\[(?:[^\\]\\\\]|\\\\.)*+\\])+/[dgimsuvy]*)', end: '(/)([dgimsuvy]*)' },
        { name: 'string.heredoc.warm', begin: '<<[-~]?([\'"]?)([A-Za-z_]\\w*)\\1', end: '^\\s*\\2$' },
      ],
    },
    numbers: {
      patterns: [
        { name: 'constant.numeric.hex.warm', match: '\\b0[xX]\\h(?:_?\\h)*(?:[uU]?[lL]{0,2})?\\b' },
        { name: 'constant.numeric.decimal.warm', match: '(?<![\\w.])(?:\\d+(?:_\\d+)*)?\\.?\\d+(?:[eE][+-]?\\d+)?(?:f32|f64|[fFdDmM])?(?![\\w.])' },
        { name: 'constant.language.warm', match: '(?i)\\b(?:true|false|null|nil|none|undefined|nan)\\b' },
      ],
    },
    declarations: {
      patterns: [
        {
          name: 'meta.class.warm',
          begin: '\\b(class|struct|interface|enum|trait|impl)\\s++([[:alpha:]_][[:alnum:]_]*)',
          beginCaptures: { 1: { name: 'storage.type.warm' }, 2: { name: 'entity.name.type.warm' } },
          end: '(?<=\\})|(?=[;=])',
          patterns: [{ match: '\\b(extends|implements|where)\\b', name: 'storage.modifier.warm' }, { include: '#punctuation' }],
        },
        {
          name: 'meta.function.warm',
          begin: '(?x) \\b(function|func|fn|def|sub)\\b \\s* (?: \\( [^)]* \\) \\s* )? ([\\p{L}_$][\\p{L}\\p{N}_$]*)?',
          beginCaptures: { 1: { name: 'storage.type.function.warm' }, 2: { name: 'entity.name.function.warm' } },
          end: '(?=[{:;])|(?<=\\))',
          patterns: [{ include: '#parameters' }],
        },
        { name: 'meta.preprocessor.warm', match: '^\\s*(#)\\s*(include|define|if|ifdef|ifndef|endif|pragma)\\b(?>\\s*)(<[^>]*>|"[^"]*")?' },
        { name: 'meta.import.warm', match: '\\b(import|from|use|using|package|require)\\b(?=\\s)' },
      ],
    },
    parameters: {
      begin: '\\(',
      end: '\\)',
      patterns: [
        { match: '(\\.\\.\\.)?([[:alpha:]_]\\w*)\\s*(?=[:=,)])', captures: { 1: { name: 'keyword.operator.rest.warm' }, 2: { name: 'variable.parameter.warm' } } },
        { include: '$self' },
      ],
    },
    keywords: {
      patterns: [
        { name: 'keyword.control.warm', match: '(?<![\\w$.])(?:if|else|elif|for|while|do|return|throw|try|catch|finally|switch|case|break|continue|await|yield|go|defer)(?![\\w$])' },
        { name: 'storage.modifier.warm', match: '\\b(?:public|private|protected|static|const|let|var|mut|export|default|readonly|async|final)\\b' },
        { name: 'keyword.sql.warm', match: '(?i)\\b(?:select|from|where|join|group\\s+by|order\\s+by|insert|update|delete)\\b' },
      ],
    },
    calls: {
      patterns: [
        { name: 'meta.function-call.warm', match: '([[:alpha:]_][[:alnum:]_]*)(?:(::|\\.)([[:alpha:]_]\\w*))*+\\s*(!)?(?=\\s*(?:<[^<>]*>)?\\()' },
        { name: 'meta.generic.warm', begin: '(?<=[\\w\\]])<(?=[\\w\\s,<>\\[\\]:&*]+>)', end: '>', patterns: [{ include: '$self' }] },
      ],
    },
    tags: {
      patterns: [
        {
          name: 'meta.tag.warm',
          begin: '(</?)([a-zA-Z][\\w:-]*)(?=[\\s/>])',
          end: '(/?>)',
          patterns: [
            { match: '\\s+([\\w:-]+)(=)', captures: { 1: { name: 'entity.other.attribute-name.warm' } } },
            { name: 'string.quoted.warm', begin: '(["\'])', end: '\\1' },
          ],
        },
        { name: 'constant.character.entity.warm', match: '&(?:[a-zA-Z]\\w*|#\\d+|#x\\h+);' },
      ],
    },
    markup: {
      patterns: [
        { name: 'markup.heading.warm', match: '^(#{1,6})\\s+(.*?)(?:\\s+#+)?\\s*$' },
        { name: 'markup.bold.warm', match: '(\\*\\*|__)(?=\\S)(?:(?!\\1).)+?(?<=\\S)\\1' },
        { name: 'markup.inline.raw.warm', match: '(`+)(?:[^`]|(?!(?<!`)\\1(?!`))`)*+\\1' },
        { name: 'meta.section.warm', match: '^\\s*(\\[)([^\\]]*)(\\])' },
        { name: 'meta.mapping.warm', match: '^\\s*([\\w.-]+)\\s*([:=])(?=\\s|$)' },
        { name: 'meta.at-rule.warm', begin: '@(media|import|keyframes|supports)\\b', end: '(?=\\{)|;' },
        { name: 'constant.other.color.warm', match: '#(?:\\h{3}|\\h{6})\\b' },
      ],
    },
    operators: {
      patterns: [
        { name: 'keyword.operator.warm', match: '>>>=?|<<=?|>>=?|===?|!==?|<=>|->|=>|::|&&|\\|\\||\\?\\?|[-+*/%&|^~!<>=?]=?' },
        { name: 'keyword.operator.word.warm', match: '\\b(?:and|or|not|in|is|instanceof|typeof|new|delete)\\b' },
      ],
    },
    punctuation: {
      patterns: [
        { name: 'meta.block.warm', begin: '\\{', end: '\\}', patterns: [{ include: '$self' }] },
        { name: 'meta.brace.warm', match: '[()\\[\\];,.]' },
      ],
    },
  },
};
