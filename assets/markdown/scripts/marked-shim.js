if (typeof marked !== 'undefined') globalThis.marked = marked.default ? marked.default : marked;
